/*
 * Draws a list of MIDI events as an SVG piano roll, with time running to the right and higher keys
 * further up. The events are first paired into notes with a start and an end, then one Layout is
 * worked out from the notes, the bar count and the number of named instruments. The Append
 * functions share that Layout and each add one group to the same string, so they must be given the
 * same notes and names it was made from. Pitched notes get a row per key, while the drum channel
 * has its own lane below with a row only for the drums that are used.
 */
#include "export/piano_roll.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "export/instruments.h"

namespace {

constexpr int32_t TICKS_PER_BAR = 16;
// With 16 ticks to a bar, a bar is 128 pixels wide.
constexpr double PX_PER_TICK = 8.0;
constexpr double KEY_ROW = 6.0;
constexpr double DRUM_ROW = 10.0;
constexpr double LEFT = 150.0;  // room for the drum names
constexpr double MARGIN = 10.0;
constexpr double LEGEND_ROW = 18.0;
// Fixed width of an entry, not measured from its text, so a long name can run into the next
// column.
constexpr double LEGEND_COLUMN = 200.0;
constexpr int32_t LEGEND_COLUMNS = 4;
constexpr double BAR_NUMBER_ROW = 16.0;
constexpr double LANE_GAP = 16.0;
constexpr int32_t KEYS_PER_OCTAVE = 12;

// One distinct colour for each of the sixteen channels.
constexpr std::array<const char*, 16> CHANNEL_COLOURS = {
    "#1f77b4", "#2ca02c", "#8c564b", "#ff7f0e", "#17becf", "#bcbd22", "#7f7f7f", "#d62728",
    "#9467bd", "#333333", "#aec7e8", "#98df8a", "#e377c2", "#ffbb78", "#c5b0d5", "#f7b6d2"};

const char* ChannelColour(int32_t channel) {
  // The remainder keeps the index inside the table: channel 16 would share the colour of channel
  // 0.
  return CHANNEL_COLOURS[static_cast<size_t>(channel) % CHANNEL_COLOURS.size()];
}

std::string Number(double value) {
  char text[32];
  // One decimal place is all the picture keeps, which also rounds the notes' opacity to steps of
  // 0.1.
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

double TimeX(int64_t ms) {
  // Converting to double before dividing keeps the fraction, so a note that starts between two
  // ticks is drawn between them.
  return LEFT + static_cast<double>(ms) * PX_PER_TICK / MS_PER_TICK;
}

// Where bar `bar` (counted from 0) starts.
double BarX(int64_t bar) {
  return TimeX(bar * TICKS_PER_BAR * MS_PER_TICK);
}

// Scientific pitch notation, key 60 being C4.
std::string KeyName(int32_t key) {
  static constexpr std::array<const char*, 12> names = {"C",  "C#", "D",  "D#", "E",  "F",
                                                        "F#", "G",  "G#", "A",  "A#", "B"};
  // Key 71 gives 71 % 12 = 11, "B", and 71 / 12 - 1 = 4, so "B4"; keys 0 to 11 fall in octave -1.
  // The key must not be negative, as the remainder is used as an index.
  return std::string(names[static_cast<size_t>(key % KEYS_PER_OCTAVE)]) +
         std::to_string(key / KEYS_PER_OCTAVE - 1);
}

// Where the parts of the picture go, worked out once from the notes.
struct Layout {
  int32_t bars = 1;
  int32_t lowKey = 0;   // the C at the bottom of the pitched area
  int32_t highKey = 0;  // the B at its top
  bool hasPitched = false;
  std::vector<int32_t> drumKeys;  // high to low, top to bottom
  double legendTop = MARGIN;
  double barNumberTop = 0;
  double pitchedTop = 0;
  double drumTop = 0;
  double bottom = 0;
  double width = 0;
};

Layout MakeLayout(const std::vector<RollNote>& notes, int32_t bars, size_t instruments) {
  Layout layout;
  layout.bars = bars;
  // Starting at the opposite ends of the MIDI key range lets the first pitched note set both
  // limits.
  int32_t low = 127;
  int32_t high = 0;
  std::set<int32_t> drumKeys;
  for (const RollNote& note : notes) {
    if (note.channel == DRUM_CHANNEL) {
      drumKeys.insert(note.key);
    } else {
      layout.hasPitched = true;
      low = std::min(low, note.key);
      high = std::max(high, note.key);
    }
  }
  // Widens the range to whole octaves. Notes from 50 to 67 give 50 - 2 = 48 and 67 - 7 + 11 = 71,
  // which is C3 to B4. Without pitched notes the results are 120 and 11, an upside-down range, so
  // both keys may be used only when hasPitched is true.
  layout.lowKey = low - low % KEYS_PER_OCTAVE;
  layout.highKey = high - high % KEYS_PER_OCTAVE + KEYS_PER_OCTAVE - 1;
  // The set has dropped repeated drums and sorted them upwards; reading it backwards puts the
  // highest key in the top row.
  layout.drumKeys.assign(drumKeys.rbegin(), drumKeys.rend());

  // Rounds up to whole rows: 5 instruments give (5 + 3) / 4 = 2. The legend is then 36 high,
  // barNumberTop is 10 + 36 + 10 = 56 and pitchedTop 72.
  const size_t legendRows = (instruments + LEGEND_COLUMNS - 1) / LEGEND_COLUMNS;
  layout.barNumberTop = layout.legendTop + static_cast<double>(legendRows) * LEGEND_ROW + MARGIN;
  layout.pitchedTop = layout.barNumberTop + BAR_NUMBER_ROW;
  const double pitchedHeight =
      layout.hasPitched ? (layout.highKey - layout.lowKey + 1) * KEY_ROW : 0.0;
  // The gap only separates two areas, so without pitched notes the drum lane starts right at
  // pitchedTop.
  layout.drumTop = layout.pitchedTop + pitchedHeight + (layout.hasPitched ? LANE_GAP : 0.0);
  layout.bottom = layout.drumTop + static_cast<double>(layout.drumKeys.size()) * DRUM_ROW;
  const double rollRight = BarX(bars) + MARGIN;
  const double legendRight =
      MARGIN + static_cast<double>(std::min<size_t>(instruments, LEGEND_COLUMNS)) * LEGEND_COLUMN;
  // A short song can be narrower than its legend: one bar ends at 150 + 128 + 10 = 288, but four
  // instruments need 10 + 800 = 810.
  layout.width = std::max(rollRight, legendRight);
  return layout;
}

double NoteTop(const Layout& layout, const RollNote& note) {
  if (note.channel != DRUM_CHANNEL) {
    // Rows count down from highKey: with highKey 71, key 67 lies 4 rows lower, 24 pixels below
    // pitchedTop.
    return layout.pitchedTop + (layout.highKey - note.key) * KEY_ROW;
  }
  // The key is always found, because MakeLayout collected drumKeys from these same notes; a
  // foreign note would land one row below the lane.
  const auto row = std::find(layout.drumKeys.begin(), layout.drumKeys.end(), note.key);
  return layout.drumTop + static_cast<double>(row - layout.drumKeys.begin()) * DRUM_ROW;
}

void AppendLegend(std::string& svg, const std::map<int32_t, std::string>& names,
                  const Layout& layout) {
  svg += "<g class=\"legend\">\n";
  size_t index = 0;
  for (const auto& [channel, name] : names) {
    // Entries fill a row before starting the next: index 5 is column 1 of row 1, at x = 210 and y
    // = 28.
    const double x = MARGIN + static_cast<double>(index % LEGEND_COLUMNS) * LEGEND_COLUMN;
    const double y = layout.legendTop + static_cast<double>(index / LEGEND_COLUMNS) * LEGEND_ROW;
    // AppendNotes puts the same class on the channel's notes, so a style or script can address an
    // instrument's notes together with its legend entry.
    const std::string id = "ch" + std::to_string(channel);
    svg += "<g class=\"legend-entry " + id + "\"><rect x=\"" + Number(x) + "\" y=\"" + Number(y) +
           "\" width=\"12\" height=\"12\" fill=\"" + ChannelColour(channel) + "\"/><text x=\"" +
           Number(x + 18) + "\" y=\"" + Number(y + 10) + "\">" + EscapeXml(name) + "</text></g>\n";
    ++index;
  }
  svg += "</g>\n";
}

void AppendBars(std::string& svg, const Layout& layout) {
  svg += "<g class=\"bars\">\n";
  // Runs one step past the last bar to draw the closing line; that extra step gets no number.
  for (int32_t bar = 0; bar <= layout.bars; ++bar) {
    const std::string x = Number(BarX(bar));
    svg += "<line class=\"bar-line\" x1=\"" + x + "\" y1=\"" + Number(layout.pitchedTop) +
           "\" x2=\"" + x + "\" y2=\"" + Number(layout.bottom) + "\"/>\n";
    if (bar < layout.bars) {
      svg += "<text class=\"bar-number\" x=\"" + Number(BarX(bar) + 2) + "\" y=\"" +
             Number(layout.pitchedTop - 4) + "\">" + std::to_string(bar + 1) + "</text>\n";
    }
  }
  svg += "</g>\n";
}

void AppendKeyLabels(std::string& svg, const Layout& layout,
                     const std::map<int32_t, std::string>& names) {
  const std::string right = Number(BarX(layout.bars));
  svg += "<g class=\"keys\">\n";
  if (layout.hasPitched) {
    // lowKey is a C, so steps of 12 visit only the Cs.
    for (int32_t key = layout.lowKey; key <= layout.highKey; key += KEYS_PER_OCTAVE) {
      // The line under the C's row: the octave starts there.
      const std::string y = Number(layout.pitchedTop + (layout.highKey - key + 1) * KEY_ROW);
      svg += "<line class=\"octave-line\" x1=\"" + Number(LEFT) + "\" y1=\"" + y + "\" x2=\"" +
             right + "\" y2=\"" + y + "\"/>\n<text class=\"octave-label\" x=\"" + Number(LEFT - 4) +
             "\" y=\"" + y + "\">" + KeyName(key) + "</text>\n";
    }
  }
  if (!layout.drumKeys.empty()) {
    const auto drums = names.find(DRUM_CHANNEL);
    // The style sheet anchors these labels at their end, so x is where the text stops, 4 pixels
    // left of the roll. The name falls back to "Drums" when the drum channel has no entry in
    // names.
    svg += "<text class=\"lane-label\" x=\"" + Number(LEFT - 4) + "\" y=\"" +
           Number(layout.drumTop - 3) + "\">" +
           EscapeXml(drums == names.end() ? "Drums" : drums->second) + "</text>\n";
    for (size_t row = 0; row < layout.drumKeys.size(); ++row) {
      const double top = layout.drumTop + static_cast<double>(row) * DRUM_ROW;
      svg += "<line class=\"drum-line\" x1=\"" + Number(LEFT) + "\" y1=\"" + Number(top) +
             "\" x2=\"" + right + "\" y2=\"" + Number(top) +
             "\"/>\n<text class=\"drum-label\" x=\"" + Number(LEFT - 4) + "\" y=\"" +
             Number(top + DRUM_ROW - 2) + "\">" +
             EscapeXml(GeneralMidiDrumName(layout.drumKeys[row])) + "</text>\n";
    }
  }
  svg += "</g>\n";
}

void AppendNotes(std::string& svg, const std::vector<RollNote>& notes, const Layout& layout) {
  svg += "<g class=\"notes\">\n";
  for (const RollNote& note : notes) {
    const double x = TimeX(note.startMs);
    // A note can start and end at the same moment, as PairNotes allows; at least one pixel keeps
    // it visible.
    const double width = std::max(1.0, TimeX(note.endMs) - x);
    // One pixel less than the row leaves a gap between notes on neighbouring rows.
    const double height = (note.channel == DRUM_CHANNEL ? DRUM_ROW : KEY_ROW) - 1;
    // Louder notes are drawn more solid.
    const double opacity = 0.4 + 0.6 * std::clamp(note.velocity, 0, 127) / 127.0;
    svg += "<rect class=\"note ch" + std::to_string(note.channel) + "\" x=\"" + Number(x) +
           "\" y=\"" + Number(NoteTop(layout, note)) + "\" width=\"" + Number(width) +
           "\" height=\"" + Number(height) + "\" fill=\"" + ChannelColour(note.channel) +
           "\" fill-opacity=\"" + Number(opacity) + "\" data-key=\"" + std::to_string(note.key) +
           "\" data-start-ms=\"" + std::to_string(note.startMs) + "\" data-end-ms=\"" +
           std::to_string(note.endMs) + "\"/>\n";
  }
  svg += "</g>\n";
}

}  // namespace

// Matches each note-off with the oldest open note of the same channel and key. Two notes on one
// key starting at 0 and 100, with note-offs at 200 and 300, become 0 to 200 and 100 to 300. The
// events are taken in the order given, which has to be by time for the ends to come out right.
std::vector<RollNote> PairNotes(const std::vector<MidiEvent>& events) {
  using Key = std::pair<int32_t, int32_t>;  // channel, key
  std::vector<RollNote> notes;
  // Indexes rather than pointers, because notes may move in memory as it grows.
  std::map<Key, std::deque<size_t>> sounding;  // indexes into notes, oldest first
  std::map<Key, int32_t> unmatchedOffAt;       // a note-off that found nothing to end
  for (const MidiEvent& event : events) {
    const Key key{event.channel, event.data1};
    if (event.status == NOTE_ON) {
      const auto off = unmatchedOffAt.find(key);
      // At one and the same time a note-off may be listed before its note-on. Such a note is given
      // no length; left open, it would take the note-off of a later note or last to the end of the
      // song.
      const bool endsAtOnce = off != unmatchedOffAt.end() && off->second == event.time;
      notes.push_back({event.channel, event.data1, event.data2, event.time, event.time});
      if (endsAtOnce) {
        // One note-off ends one note, so it is used up here; a second note-on at that time stays
        // open.
        unmatchedOffAt.erase(off);
      } else {
        sounding[key].push_back(notes.size() - 1);
      }
    } else if (event.status == NOTE_OFF) {
      auto& open = sounding[key];
      if (open.empty()) {
        // Only the latest is kept. It counts only for a note-on at exactly this time, so at any
        // later time it has no effect.
        unmatchedOffAt[key] = event.time;
      } else {
        notes[open.front()].endMs = event.time;
        open.pop_front();
      }
    }
  }
  const int32_t lastMs = events.empty() ? 0 : events.back().time;
  for (const auto& [key, open] : sounding) {
    for (const size_t index : open) {
      // Notes never ended last until the final event, and the maximum keeps an end from falling
      // before its start.
      notes[index].endMs = std::max(lastMs, notes[index].startMs);
    }
  }
  return notes;
}

int32_t BarCount(const std::vector<MidiEvent>& events) {
  // Takes the largest time instead of trusting the last event to be the latest.
  int64_t lastMs = 0;
  for (const MidiEvent& event : events) {
    lastMs = std::max<int64_t>(lastMs, event.time);
  }
  const int64_t ticks = (lastMs + MS_PER_TICK - 1) / MS_PER_TICK;
  // Both divisions round up: 17 ticks need (17 + 15) / 16 = 2 bars, while exactly 16 ticks fit in
  // one. Without events the answer is still 1, so the picture always has a bar to draw.
  return static_cast<int32_t>(std::max<int64_t>(1, (ticks + TICKS_PER_BAR - 1) / TICKS_PER_BAR));
}

std::string EscapeXml(const std::string& text) {
  std::string escaped;
  // Each input character is replaced once and the output is not read again, so the "&" of an
  // inserted entity is not escaped a second time. Other bytes, those of UTF-8 letters included,
  // pass through unchanged.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string BuildPianoRoll(const std::vector<MidiEvent>& events) {
  const std::vector<RollNote> notes = PairNotes(events);
  const std::map<int32_t, std::string> names = ChannelInstrumentNames(events);
  const Layout layout = MakeLayout(notes, BarCount(events), names.size());
  const std::string width = Number(layout.width);
  const std::string height = Number(layout.bottom + MARGIN);

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The viewBox repeats the width and height, so one unit of the layout is one pixel at the
  // picture's natural size.
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
         "\" viewBox=\"0 0 " + width + " " + height +
         "\" font-family=\"sans-serif\" font-size=\"10\">\n";
  svg +=
      "<style>.bar-line{stroke:#999;stroke-width:1}.octave-line,.drum-line{stroke:#ddd;"
      "stroke-width:1}.octave-label,.drum-label,.lane-label{text-anchor:end}"
      ".bar-number{fill:#555}</style>\n";
  // SVG paints in document order: the background has to come first, and the notes last so that the
  // bar and row lines stay behind them.
  svg += "<rect class=\"background\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  AppendLegend(svg, names, layout);
  AppendKeyLabels(svg, layout, names);
  AppendBars(svg, layout);
  AppendNotes(svg, notes, layout);
  svg += "</svg>\n";
  return svg;
}
