// velmora-export run as a program: the piano roll, read back by Python's XML parser.
#include "tests/export/cli/export_program.h"

namespace {

// ---- The piano roll ----

TEST_F(ExportProgram, PianoRollParsesAsXml) {
  const fs::path file = out_ / "song.svg";
  ExpectQuietSuccess(Export({file.string()}));
  const std::vector<std::string> lines = Read("svg_summary.py", file);

  using Start = std::tuple<int32_t, int32_t, int32_t>;  // channel, key, start ms
  // A multiset, so two shapes with the same channel, key and start count as two, and a doubled or
  // dropped one is noticed.
  std::multiset<Start> shapes;
  std::map<int32_t, size_t> shapesPerChannel;
  std::vector<std::string> bars;
  std::vector<std::string> octaves;
  std::map<int32_t, std::string> legend;
  std::string root;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "root") {
      in >> root;
    } else if (kind == "note") {
      int32_t channel = -1;
      int32_t key = -1;
      int32_t start = -1;
      in >> channel >> key >> start;
      EXPECT_FALSE(in.fail()) << line;
      shapes.insert({channel, key, start});
      ++shapesPerChannel[channel];
    } else if (kind == "bar") {
      std::string text;
      in >> text;
      bars.push_back(text);
    } else if (kind == "octave") {
      std::string text;
      in >> text;
      octaves.push_back(text);
    } else if (kind == "legend") {
      int32_t channel = -1;
      std::string name;
      std::getline(in >> channel >> std::ws, name);
      legend[channel] = name;
    }
  }
  EXPECT_EQ(root, "{http://www.w3.org/2000/svg}svg");

  const std::vector<MidiEvent>& events = SongEvents();
  std::multiset<Start> noteOns;
  std::map<int32_t, size_t> notesPerChannel;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON) {
      noteOns.insert({event.channel, event.data1, event.time});
      ++notesPerChannel[event.channel];
    }
  }
  EXPECT_EQ(shapesPerChannel, notesPerChannel);
  EXPECT_TRUE(shapes == noteOns) << "the shapes' keys and start times differ from the note-ons";

  // Bars of sixteen 142 ms ticks up to the last event, numbered from 1.
  const int64_t ticks = (LastTime(events) + 141) / 142;
  // Both divisions round up. A last event at 2272 ms gives 16 ticks and 1 bar; at 2273 ms it gives
  // 17 ticks and 2 bars. A last event at 0 ms still gives one bar.
  const int64_t barCount = std::max<int64_t>(1, (ticks + 15) / 16);
  std::vector<std::string> expectedBars;
  for (int64_t bar = 1; bar <= barCount; ++bar) {
    expectedBars.push_back(std::to_string(bar));
  }
  EXPECT_EQ(bars, expectedBars);

  std::map<int32_t, std::string> expectedLegend;
  for (const int32_t channel : ChannelsWithNotes(events)) {
    expectedLegend[channel] = ExpectedTrackName(channel);
  }
  EXPECT_EQ(legend, expectedLegend);

  // The loop below would pass with no labels at all, so there has to be at least one.
  EXPECT_FALSE(octaves.empty());
  for (const std::string& octave : octaves) {
    EXPECT_TRUE(
        octave.size() >= 2 && octave[0] == 'C' &&
        std::all_of(octave.begin() + 1, octave.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '-'; }))
        << octave;
  }
}

// One rectangle of a note, which may have several. x and y are its low edges, from which width and
// height extend.
struct DrawnPiece {
  double x, y, width, height;
};

// A note put together from its note, piece and tip lines. The end time and the look come from the
// note line alone, so endMs stays -1 if that line never came.
struct DrawnNote {
  int32_t channel = -1;
  int32_t key = -1;
  int32_t startMs = -1;
  int32_t endMs = -1;
  std::pair<std::string, std::string> look;  // fill, opacity
  std::string tip;
  std::vector<DrawnPiece> pieces;
};

// Strict on both sides, so ranges that merely touch do not overlap: 10..20 and 20..30 give false,
// 10..21 and 20..30 give true.
bool Overlap(double aLow, double aHigh, double bLow, double bHigh) {
  return aLow < bHigh && bLow < aHigh;
}

TEST_F(ExportProgram, PianoRollReadsAtAGlance) {
  const fs::path file = out_ / "song.svg";
  ExpectQuietSuccess(Export({file.string()}));
  std::map<std::tuple<int32_t, int32_t, int32_t>, DrawnNote> notes;  // by channel, key, start
  std::map<int32_t, std::pair<std::string, std::string>> swatches;
  std::vector<std::string> headings;
  std::map<std::string, size_t> grid;
  size_t systems = 0;
  std::string width;
  std::string height;
  for (const std::string& line : Read("svg_summary.py", file)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    int32_t channel = -1;
    int32_t key = -1;
    int32_t start = -1;
    if (kind == "size") {
      in >> width >> height;
    } else if (kind == "heading") {
      std::string text;
      std::getline(in >> std::ws, text);
      headings.push_back(text);
    } else if (kind == "system") {
      ++systems;
    } else if (kind == "grid") {
      std::string what;
      in >> what;
      ++grid[what];
    } else if (kind == "swatch") {
      in >> channel;
      in >> swatches[channel].first >> swatches[channel].second;
    } else if (kind == "note" || kind == "piece" || kind == "tip") {
      in >> channel >> key >> start;
      // Whichever of the three kinds comes first creates the entry and the others fill it, so
      // their order does not matter. Notes with equal channel, key and start share one entry.
      DrawnNote& note = notes[{channel, key, start}];
      note.channel = channel;
      note.key = key;
      note.startMs = start;
      if (kind == "note") {
        in >> note.endMs >> note.look.first >> note.look.second;
      } else if (kind == "piece") {
        DrawnPiece piece{};
        in >> piece.x >> piece.y >> piece.width >> piece.height;
        note.pieces.push_back(piece);
      } else {
        std::getline(in >> std::ws, note.tip);
      }
      // One check serves all three kinds: a missing field, a malformed number or an empty tip
      // fails here.
      EXPECT_FALSE(in.fail()) << line;
    }
  }
  const std::vector<MidiEvent>& events = SongEvents();
  const int32_t bars = (LastTime(events) + 16 * 142 - 1) / (16 * 142);
  // Rounded to the nearest second: 125500 ms becomes 126 s, written as 2:06.
  const int32_t seconds = (LastTime(events) + 500) / 1000;
  char length[32];
  std::snprintf(length, sizeof length, "%d:%02d", seconds / 60, seconds % 60);

  // It fits the width of its window, its height following.
  EXPECT_EQ(width, "100%");
  EXPECT_EQ(height, "none");
  EXPECT_EQ(headings, (std::vector<std::string>{"Velmora",
                                                "B major \u00B7 4/4 \u00B7 142 ms per sixteenth "
                                                "(105.6 quarter notes a minute) \u00B7 " +
                                                    std::to_string(bars) + " bars, " + length}));
  EXPECT_GT(systems, 1u) << "the song in one long row";
  // One line for each bar and one more for each system, as when every row is closed at its end: 10
  // bars in 3 systems make 13.
  EXPECT_EQ(grid["bar-line"], static_cast<size_t>(bars) + systems);
  // A 4/4 bar has three beats inside it besides the one on its bar line.
  EXPECT_EQ(grid["beat-line"], 3u * static_cast<size_t>(bars));

  // Every note says what it is; the legend's swatches look like most notes of their instrument.
  std::map<int32_t, std::map<std::pair<std::string, std::string>, int>> looks;
  for (const auto& [where, note] : notes) {
    EXPECT_FALSE(note.pieces.empty());
    EXPECT_EQ(note.tip.rfind(ExpectedTrackName(note.channel) + ": ", 0), 0u) << note.tip;
    EXPECT_NE(note.tip.find(", bar "), std::string::npos) << note.tip;
    ++looks[note.channel][note.look];
  }
  for (const auto& [channel, counts] : looks) {
    // The look with the highest count; on a tie max_element takes the first in the map's order.
    // The map is never empty here, as a channel enters looks together with its first count.
    const auto common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                        })->first;
    EXPECT_EQ(swatches[channel], common) << "channel " << channel;
  }

  // A key struck again as it ends shows a gap; instruments sounding one key at once are drawn
  // side by side, neither covering the other.
  size_t restruck = 0;
  size_t shared = 0;
  // Each pair is seen once. The map is ordered by channel, key and start, so within one channel
  // and key the first note is the earlier one, which the restrike test below relies on.
  for (auto a = notes.begin(); a != notes.end(); ++a) {
    for (auto b = std::next(a); b != notes.end(); ++b) {
      const DrawnNote& first = a->second;
      const DrawnNote& second = b->second;
      // Channel 9, counted from 0, is General MIDI percussion and takes no part in either check.
      if (first.key != second.key || first.channel == 9 || second.channel == 9) {
        continue;
      }
      for (const DrawnPiece& p : first.pieces) {
        for (const DrawnPiece& q : second.pieces) {
          // Pieces in one row are in one system, on one key.
          const bool sameRow = Overlap(p.y, p.y + p.height, q.y, q.y + q.height);
          if (first.channel == second.channel) {
            // The limit of 5 units keeps to edges that should nearly meet. With q starting at 100,
            // p ending at 99.2 passes the check below and p ending at 99.6 fails it.
            if (first.endMs == second.startMs && sameRow && std::abs(p.x + p.width - q.x) < 5) {
              ++restruck;
              EXPECT_LT(p.x + p.width, q.x - 0.5) << first.tip << " runs into the next";
            }
          } else if (Overlap(first.startMs, first.endMs, second.startMs, second.endMs) &&
                     Overlap(p.x, p.x + p.width, q.x, q.x + q.width)) {
            // Counts pairs of pieces, not of notes, so two long notes can add several.
            ++shared;
            EXPECT_FALSE(sameRow) << first.tip << " and " << second.tip << " cover each other";
          }
        }
      }
    }
  }
  // Without such pairs the checks inside the loops would never run, so these counts make sure that
  // the song put them to the test.
  EXPECT_GT(restruck, 100u);
  EXPECT_GT(shared, 100u);
}

}  // namespace
