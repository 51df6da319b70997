/*
 * Turns a song into SVG text by appending markup to one string. The song's notes are first
 * flattened to millisecond times and sorted, then the bar count, the legend rows and the note
 * range fix a Layout, and the drawing functions read their positions from it. The layout has to be
 * complete before the first element is written, because the picture's height goes into the opening
 * tag. SVG paints later elements over earlier ones, so the order is background, heading, legend,
 * system grids, notes, playhead. Times stay absolute within the song until Layout::X turns them
 * into a place inside one system.
 */
#include "export/song/piano_roll.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "export/description/song_description.h"
#include "export/song/instruments.h"
#include "export/text/song_text.h"
#include "sequencer/sequencer.h"

namespace {

constexpr int32_t KEYS_PER_OCTAVE = 12;
// Widened to 64 bits here so that products with bar counts are computed in 64 bits too.
constexpr int64_t MS_PER_BAR = int64_t{TICKS_PER_BAR} * MS_PER_TICK;

// The picture is drawn on a fixed width and scaled to the window, so every size below is a share
// of it. The width is chosen so that text of 13 units stays about 15 px high on a 1920 px screen.
constexpr double MARGIN = 16.0;
constexpr double ROLL_LEFT = 168.0;  // room for the drum names
// The song takes as few systems as keep a sixteenth note at least MIN_TICK_WIDTH wide, so that
// its shortest notes stay apart; a song of a few bars gets no more than MAX_TICK_WIDTH.
constexpr double MIN_TICK_WIDTH = 6.0;
constexpr double MAX_TICK_WIDTH = 24.0;
constexpr double KEY_ROW = 5.0;
constexpr double DRUM_ROW = 14.0;
constexpr double BAR_NUMBER_ROW = 18.0;
// Added above the drums only when there are pitched rows; the drum part's name is written in this
// space.
constexpr double DRUM_LANE_GAP = 10.0;
constexpr double SYSTEM_GAP = 26.0;
constexpr double TITLE_SIZE = 28.0;
constexpr double SUBTITLE_SIZE = 15.0;
constexpr double LEGEND_SIZE = 14.0;
constexpr double LEGEND_ROW = 24.0;
constexpr double LEGEND_SWATCH_WIDTH = 24.0;
constexpr double LEGEND_SWATCH_HEIGHT = 10.0;
// A rough width of one character of the legend's text, to lay its entries out in rows.
constexpr double LEGEND_CHAR_WIDTH = 0.56 * LEGEND_SIZE;
constexpr double LEGEND_ENTRY_GAP = 26.0;
// A note ends this share of a sixteenth early (at least one unit), so that a key struck again
// shows as two notes.
constexpr double NOTE_GAP_SHARE = 0.18;
// Applied after the gap has been taken off, so a note of no length, whose span comes out negative,
// still shows.
constexpr double MIN_NOTE_WIDTH = 1.5;
// Taken off a lane's height, half above the note and half below it.
constexpr double LANE_GAP = 0.3;

// Formats a coordinate with two fixed decimals, so 8.857 becomes "8.86" and no exponent form can
// appear.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Looks the key up by its place in the octave, counted from C: key 61 leaves 1, a black key, and
// key 60 leaves 0, a white one. The key must not be negative, since the remainder is used as an
// index.
bool IsBlackKey(int32_t key) {
  static constexpr std::array<bool, 12> black = {false, true,  false, true,  false, false,
                                                 true,  false, true,  false, true,  false};
  return black[static_cast<size_t>(key % KEYS_PER_OCTAVE)];
}

// Where the parts of the picture go, worked out once from the notes.
struct Layout {
  double width = WIDE_ROLL_WIDTH;
  int32_t bars = 1;
  int32_t systems = 1;
  // The same for every system but the last, which may be shorter: 23 bars in two systems are split
  // 12 and 11.
  int32_t barsPerSystem = 1;
  double tickWidth = MAX_TICK_WIDTH;
  int32_t lowKey = 0;
  int32_t highKey = -1;           // below lowKey when there are no pitched notes
  std::vector<int32_t> drumKeys;  // high to low, top to bottom
  double legendTop = 0;
  double firstSystemTop = 0;
  double systemHeight = 0;  // from the bar numbers to the bottom of the drum lane
  double height = 0;

  // The defaults 0 and -1 form an empty range, so a song of drums alone gets no pitched rows
  // without needing a separate flag.
  bool HasPitched() const { return highKey >= lowKey; }
  int64_t SystemMs() const { return int64_t{barsPerSystem} * MS_PER_BAR; }
  double SystemTop(int32_t system) const {
    return firstSystemTop + system * (systemHeight + SYSTEM_GAP);
  }
  double PitchedTop(int32_t system) const { return SystemTop(system) + BAR_NUMBER_ROW; }
  // The pitched rows run from highKey down to lowKey inclusive, hence the + 1: keys 60 to 71 make
  // 12 rows, 60 units, and with the gap the drums start 70 units below PitchedTop.
  double DrumTop(int32_t system) const {
    return PitchedTop(system) +
           (HasPitched() ? (highKey - lowKey + 1) * KEY_ROW + DRUM_LANE_GAP : 0.0);
  }
  double SystemBottom(int32_t system) const { return SystemTop(system) + systemHeight; }
  // What is left of the song limits the last system: with 23 bars, 12 to a system, system 1 gets
  // min(12, 23 - 12) = 11.
  int32_t BarsIn(int32_t system) const {
    return std::min(barsPerSystem, bars - system * barsPerSystem);
  }
  // The x of a moment inside the system that shows it.
  double X(int32_t system, int64_t ms) const {
    // Takes an absolute song time and removes the system's start first. Nothing is clamped, so the
    // caller has to pass a time within the system; the system's end time is allowed and gives its
    // right edge.
    return ROLL_LEFT + static_cast<double>(ms - system * SystemMs()) * tickWidth / MS_PER_TICK;
  }
};

struct LegendEntry {
  int32_t channel;
  std::string name;
  double opacity;
  double x;
  double y;
};

// An estimate, as no font is measured here: "Piano" takes 24 + 8 + 5 * 7.84 + 26 = 97.2 units. The
// size is in bytes, so a character of several UTF-8 bytes counts more than once and the entry
// comes out wider.
double LegendEntryWidth(const std::string& name) {
  return LEGEND_SWATCH_WIDTH + 8 + static_cast<double>(name.size()) * LEGEND_CHAR_WIDTH +
         LEGEND_ENTRY_GAP;
}

// The opacity most of a channel's notes have: that of its median velocity.
double TypicalOpacity(const std::vector<RollNote>& notes, int32_t channel) {
  std::vector<int32_t> velocities;
  for (const RollNote& note : notes) {
    if (note.channel == channel) {
      velocities.push_back(note.velocity);
    }
  }
  if (velocities.empty()) {
    // A channel with a name but no notes gets a fully opaque swatch.
    return VelocityOpacity(127);
  }
  // With an even count this is the upper of the two middle values: 40, 60, 80, 100 gives index 2,
  // so 80. The list must not be empty here, or dereferencing the iterator would be invalid.
  const auto middle = velocities.begin() + static_cast<std::ptrdiff_t>(velocities.size() / 2);
  // Only the middle element has to be in its sorted place, so a full sort is not needed; the
  // reordering touches the local copy alone.
  std::nth_element(velocities.begin(), middle, velocities.end());
  return VelocityOpacity(*middle);
}

// The legend's entries laid out left to right in rows, from `top`.
std::vector<LegendEntry> LayOutLegend(const std::map<int32_t, std::string>& names,
                                      const std::vector<RollNote>& notes, double top,
                                      double width) {
  std::vector<LegendEntry> entries;
  double x = MARGIN;
  double y = top;
  for (const auto& [channel, name] : names) {
    const double entryWidth = LegendEntryWidth(name);
    // The first test keeps a name wider than the whole row where it is; without it such a name at
    // the start of a row would move down and leave an empty row behind.
    if (x > MARGIN && x + entryWidth > width - MARGIN) {
      x = MARGIN;
      y += LEGEND_ROW;
    }
    entries.push_back({channel, name, TypicalOpacity(notes, channel), x, y});
    x += entryWidth;
  }
  return entries;
}

// Needs at least one bar, which BarCount guarantees: with none there would be no systems and the
// division for barsPerSystem would be by zero. The steps depend on each other, with the key range
// and drum rows set before the system's height, and that before the picture's.
Layout MakeLayout(const std::vector<RollNote>& notes, int32_t bars, double legendBottom,
                  double width) {
  Layout layout;
  layout.width = width;
  layout.bars = bars;
  const double rollRight = width - MARGIN;
  // The most bars that fit at the narrowest tick, rounded down. If a bar were 16 ticks, a roll
  // 1600 wide would have 1416 units for notes and take 1416 / 96, so 14 bars. A width too small
  // for one bar still gets one, with narrower ticks.
  const int32_t widestSystem =
      std::max(1, static_cast<int32_t>((rollRight - ROLL_LEFT) / (TICKS_PER_BAR * MIN_TICK_WIDTH)));
  // Both divisions round up. 30 bars at no more than 14 to a system need 3 systems, and these then
  // share the bars as 10 each rather than 14, 14 and 2. barsPerSystem cannot exceed widestSystem,
  // so the last system has at least one bar.
  layout.systems = (bars + widestSystem - 1) / widestSystem;
  layout.barsPerSystem = (bars + layout.systems - 1) / layout.systems;
  // Stretches the ticks to fill the width, up to the cap: 10 bars of 16 ticks over 1416 units give
  // 8.85 a tick.
  layout.tickWidth =
      std::min(MAX_TICK_WIDTH, (rollRight - ROLL_LEFT) / (layout.barsPerSystem * TICKS_PER_BAR));
  // The bounds start crossed, so if no pitched note moves them, high stays below low and the
  // layout keeps its empty key range.
  int32_t low = 127;
  int32_t high = 0;
  std::set<int32_t> drumKeys;
  for (const RollNote& note : notes) {
    if (note.channel == DRUM_CHANNEL) {
      drumKeys.insert(note.key);
    } else {
      low = std::min(low, note.key);
      high = std::max(high, note.key);
    }
  }
  if (high >= low) {
    layout.lowKey = low;
    layout.highKey = high;
  }
  // The set is in ascending order and has each key once; reading it backwards puts the highest
  // drum key in the top row.
  layout.drumKeys.assign(drumKeys.rbegin(), drumKeys.rend());
  layout.firstSystemTop = legendBottom + MARGIN;
  // DrumTop(0) can be used although systemHeight is still 0, because system 0 multiplies it by
  // zero. firstSystemTop cancels out in the subtraction, leaving the bar number row, the pitched
  // rows and their gap.
  layout.systemHeight = layout.DrumTop(0) - layout.SystemTop(0) +
                        static_cast<double>(layout.drumKeys.size()) * DRUM_ROW;
  layout.height = layout.SystemBottom(layout.systems - 1) + MARGIN;
  return layout;
}

// SVG's y grows downwards, so the row is counted from highKey: the highest key is at PitchedTop
// and a key two below it is 10 units lower.
double KeyTop(const Layout& layout, int32_t system, int32_t key) {
  return layout.PitchedTop(system) + (layout.highKey - key) * KEY_ROW;
}

// The key has to be in drumKeys, which MakeLayout collects from the same notes; a missing key
// would land one row below the last.
double DrumRowTop(const Layout& layout, int32_t system, int32_t key) {
  const auto row = std::find(layout.drumKeys.begin(), layout.drumKeys.end(), key);
  return layout.DrumTop(system) + static_cast<double>(row - layout.drumKeys.begin()) * DRUM_ROW;
}

// The heading's line of facts: the key, the time signature, the tempo and the length. The page
// gives the tempo as its metronome mark, "♩ = 106"; the picture gives the time of a sixteenth.
std::string FactsLine(const std::vector<RollNote>& notes, const RollHeading& heading, int32_t bars,
                      bool metronomeMark) {
  // The notes are sorted by start, so the last in the list need not be the last to end, and every
  // end has to be looked at.
  int64_t lastMs = 0;
  for (const RollNote& note : notes) {
    lastMs = std::max<int64_t>(lastMs, note.endMs);
  }
  const std::string dot = " \xC2\xB7 ";
  std::string facts = heading.key.empty() ? "" : heading.key + dot;
  facts += TimeSignatureText() + dot;
  const std::string barsText = std::to_string(bars) + (bars == 1 ? " bar" : " bars");
  if (metronomeMark) {
    return facts + "\xE2\x99\xA9 = " + std::to_string(MetronomeMark()) + dot + barsText + dot +
           MinutesAndSeconds(lastMs);
  }
  // Room for the text with both numbers filled in; snprintf cuts a longer one short rather than
  // writing past the end.
  char tempo[96];
  std::snprintf(tempo, sizeof tempo, "%d ms per sixteenth (%.1f quarter notes a minute)",
                static_cast<int>(MS_PER_TICK), BEATS_PER_MINUTE);
  return facts + tempo + dot + barsText + ", " + MinutesAndSeconds(lastMs);
}

void AppendHeading(std::string& svg, const std::vector<RollNote>& notes, const RollOptions& options,
                   int32_t bars, double width) {
  const RollHeading& heading = options.heading;
  const double titleBaseline = MARGIN + TITLE_SIZE;
  svg += "<g class=\"heading\">\n";
  if (!heading.title.empty()) {
    svg += "<text class=\"title\" x=\"" + Number(MARGIN) + "\" y=\"" + Number(titleBaseline) +
           "\" font-size=\"" + Number(TITLE_SIZE) + "\" font-weight=\"bold\">" +
           EscapeXml(heading.title) + "</text>\n";
  }
  // A narrow roll is read on a phone, where nothing is pointed at and the title needs the room.
  if (width >= WIDE_ROLL_WIDTH) {
    svg += "<text class=\"hint\" x=\"" + Number(width - MARGIN) + "\" y=\"" +
           Number(titleBaseline) +
           "\" text-anchor=\"end\" fill=\"#666\">Fainter notes are softer \xC2\xB7 point at a "
           "note for its name, bar and beat</text>\n";
  }
  // Placed from the title's baseline even when there is no title, so the facts stay at y = 69 and
  // the legend's fixed top still clears them.
  svg += "<text class=\"facts\" x=\"" + Number(MARGIN) + "\" y=\"" +
         Number(titleBaseline + SUBTITLE_SIZE + 10) + "\" font-size=\"" + Number(SUBTITLE_SIZE) +
         "\" fill=\"#444\">" + EscapeXml(FactsLine(notes, heading, bars, options.metronomeMark)) +
         "</text>\n";
  svg += "</g>\n";
}

// 16 + 28 + 15 + 26 = 85, which is 16 units below the baseline of the facts. It is a sum of
// constants repeating the heading's spacing, so a change to the lines in AppendHeading has to be
// made here as well.
double LegendTop() {
  return MARGIN + TITLE_SIZE + SUBTITLE_SIZE + 26;
}

void AppendLegend(std::string& svg, const std::vector<LegendEntry>& entries) {
  if (entries.empty()) {
    return;
  }
  svg += "<g class=\"legend\" font-size=\"" + Number(LEGEND_SIZE) + "\">\n";
  for (const LegendEntry& entry : entries) {
    // The swatch is drawn as the instrument's notes are: same colour, same opacity.
    svg += "<g class=\"legend-entry ch" + std::to_string(entry.channel) + "\"><rect x=\"" +
           Number(entry.x) + "\" y=\"" + Number(entry.y + 2) + "\" width=\"" +
           Number(LEGEND_SWATCH_WIDTH) + "\" height=\"" + Number(LEGEND_SWATCH_HEIGHT) +
           "\" fill=\"" + ChannelColour(entry.channel) + "\" fill-opacity=\"" +
           Number(entry.opacity) + "\"/><text x=\"" + Number(entry.x + LEGEND_SWATCH_WIDTH + 8) +
           "\" y=\"" + Number(entry.y + LEGEND_SWATCH_HEIGHT + 2) + "\">" + EscapeXml(entry.name) +
           "</text></g>\n";
  }
  svg += "</g>\n";
}

// The shading is written before the octave lines, or it would cover them. `right` is the end of
// this system's own bars, so a short last system gets short rows.
void AppendKeyRows(std::string& svg, const Layout& layout, int32_t system, double right) {
  if (!layout.HasPitched()) {
    return;
  }
  const std::string left = Number(ROLL_LEFT);
  const std::string width = Number(right - ROLL_LEFT);
  for (int32_t key = layout.lowKey; key <= layout.highKey; ++key) {
    if (IsBlackKey(key)) {
      svg += "<rect class=\"black-key\" x=\"" + left + "\" y=\"" +
             Number(KeyTop(layout, system, key)) + "\" width=\"" + width + "\" height=\"" +
             Number(KEY_ROW) + "\"/>\n";
    }
  }
  bool labelled = false;
  for (int32_t key = layout.lowKey; key <= layout.highKey; ++key) {
    if (key % KEYS_PER_OCTAVE != 0) {
      continue;
    }
    labelled = true;
    // The line under the C's row: the octave starts there.
    const double top = KeyTop(layout, system, key);
    // Rows rise with pitch, so the bottom edge of a C's row is the border with the B below it.
    const std::string y = Number(top + KEY_ROW);
    svg += "<line class=\"octave-line\" x1=\"" + left + "\" y1=\"" + y + "\" x2=\"" +
           Number(right) + "\" y2=\"" + y + "\"/>\n<text class=\"octave-label\" x=\"" +
           Number(ROLL_LEFT - 6) + "\" y=\"" + Number(top + KEY_ROW / 2 + 4) + "\">" +
           KeyName(key) + "</text>\n";
  }
  // A range such as 61 to 71 holds no multiple of 12, so the loop above writes no label.
  if (!labelled) {
    // No C in the range: name the lowest key instead, so the rows can still be read.
    const double top = KeyTop(layout, system, layout.lowKey);
    svg += "<text class=\"key-label\" x=\"" + Number(ROLL_LEFT - 6) + "\" y=\"" +
           Number(top + KEY_ROW / 2 + 4) + "\">" + KeyName(layout.lowKey) + "</text>\n";
  }
}

void AppendDrumRows(std::string& svg, const Layout& layout, int32_t system, double right,
                    const std::map<int32_t, std::string>& names) {
  if (layout.drumKeys.empty()) {
    return;
  }
  const double drumTop = layout.DrumTop(system);
  // The drum channel may have no entry among the names; the general name of the drum part then
  // stands in.
  const auto drums = names.find(DRUM_CHANNEL);
  svg += "<text class=\"lane-label\" x=\"" + Number(MARGIN) + "\" y=\"" + Number(drumTop - 2) +
         "\" text-anchor=\"start\" font-weight=\"bold\">" +
         EscapeXml(drums == names.end() ? DrumPartName() : drums->second) + "</text>\n";
  // One line more than there are rows, to close the lane at the bottom: three drums have four
  // lines and three labels.
  for (size_t row = 0; row <= layout.drumKeys.size(); ++row) {
    const std::string y = Number(drumTop + static_cast<double>(row) * DRUM_ROW);
    svg += "<line class=\"drum-line\" x1=\"" + Number(ROLL_LEFT) + "\" y1=\"" + y + "\" x2=\"" +
           Number(right) + "\" y2=\"" + y + "\"/>\n";
  }
  for (size_t row = 0; row < layout.drumKeys.size(); ++row) {
    const double top = drumTop + static_cast<double>(row) * DRUM_ROW;
    svg += "<text class=\"drum-label\" x=\"" + Number(ROLL_LEFT - 6) + "\" y=\"" +
           Number(top + DRUM_ROW / 2 + 4) + "\">" +
           EscapeXml(GeneralMidiDrumName(layout.drumKeys[row])) + "</text>\n";
  }
}

void AppendBeatsAndBars(std::string& svg, const Layout& layout, int32_t system) {
  const int32_t firstBar = system * layout.barsPerSystem;
  const std::string top = Number(layout.PitchedTop(system));
  const std::string bottom = Number(layout.SystemBottom(system));
  const int32_t bars = layout.BarsIn(system);
  for (int32_t tick = 0; tick < bars * TICKS_PER_BAR; tick += TICKS_PER_BEAT) {
    // The start of a bar is skipped, since the loop below draws a bar line at that x.
    if (tick % TICKS_PER_BAR != 0) {
      const std::string x = Number(ROLL_LEFT + tick * layout.tickWidth);
      svg += "<line class=\"beat-line\" x1=\"" + x + "\" y1=\"" + top + "\" x2=\"" + x +
             "\" y2=\"" + bottom + "\"/>\n";
    }
  }
  // Runs one past the last bar to draw the line that closes the system; that line gets no number,
  // as no bar starts there.
  for (int32_t bar = 0; bar <= bars; ++bar) {
    const double x = ROLL_LEFT + bar * TICKS_PER_BAR * layout.tickWidth;
    svg += "<line class=\"bar-line\" x1=\"" + Number(x) + "\" y1=\"" + top + "\" x2=\"" +
           Number(x) + "\" y2=\"" + bottom + "\"/>\n";
    if (bar < bars) {
      // Bars count on through the systems and from 1: with 10 bars to a system, the first in
      // system 1 is 10 + 0 + 1 = 11.
      svg += "<text class=\"bar-number\" x=\"" + Number(x + 3) + "\" y=\"" +
             Number(layout.PitchedTop(system) - 5) + "\">" + std::to_string(firstBar + bar + 1) +
             "</text>\n";
    }
  }
}

void AppendSystems(std::string& svg, const Layout& layout,
                   const std::map<int32_t, std::string>& names) {
  for (int32_t system = 0; system < layout.systems; ++system) {
    const int64_t startMs = system * layout.SystemMs();
    // Uses the system's own bar count, not SystemMs, so that a short last system ends with the
    // song. Time runs evenly from data-x0 to data-x1, which lets a reader of these attributes find
    // the x of a moment by proportion.
    const int64_t endMs = startMs + int64_t{layout.BarsIn(system)} * MS_PER_BAR;
    const double right = layout.X(system, endMs);
    svg += "<g class=\"system\" data-start-ms=\"" + std::to_string(startMs) + "\" data-end-ms=\"" +
           std::to_string(endMs) + "\" data-x0=\"" + Number(ROLL_LEFT) + "\" data-x1=\"" +
           Number(right) + "\" data-top=\"" + Number(layout.PitchedTop(system)) +
           "\" data-bottom=\"" + Number(layout.SystemBottom(system)) + "\">\n";
    AppendKeyRows(svg, layout, system, right);
    AppendDrumRows(svg, layout, system, right, names);
    AppendBeatsAndBars(svg, layout, system);
    svg += "</g>\n";
  }
}

// Returns plain text, which the caller must escape before putting it into the markup. A drum
// note's key picks a drum's name rather than a pitch, and a channel without a name is shown by its
// number.
std::string Tooltip(const RollNote& note, const std::map<int32_t, std::string>& names) {
  const auto instrument = names.find(note.channel);
  const std::string name =
      instrument == names.end() ? "Channel " + std::to_string(note.channel) : instrument->second;
  const std::string pitch =
      note.channel == DRUM_CHANNEL ? GeneralMidiDrumName(note.key) : KeyName(note.key);
  return name + ": " + pitch + ", " + BarAndBeat(note.startMs) + ", velocity " +
         std::to_string(note.velocity);
}

// The note's rectangles, one for each system it sounds in.
void AppendNotePieces(std::string& svg, const Layout& layout, const RollNote& note,
                      const KeyLane& lane) {
  const int64_t songEnd = int64_t{layout.bars} * MS_PER_BAR;
  // Start is limited first and then serves as the lower bound for end, so the piece being drawn
  // never has a negative length and never leaves the song.
  const int64_t start = std::clamp<int64_t>(note.startMs, 0, songEnd);
  const int64_t end = std::clamp<int64_t>(note.endMs, start, songEnd);
  // At 24 units a tick the gap is 4.32; below about 5.56 units a tick the share would be under 1
  // and the minimum applies.
  const double gap = std::max(1.0, NOTE_GAP_SHARE * layout.tickWidth);
  const int64_t systemMs = layout.SystemMs();
  // A note of no length at the very end of the song would fall into a system past the last: with
  // 30 bars, 10 to a system, its start gives 30 / 10 = 3, while the systems are 0 to 2. It is
  // drawn at the right edge of the last one instead.
  const int32_t first = std::min(layout.systems - 1, static_cast<int32_t>(start / systemMs));
  for (int32_t system = first; system < layout.systems; ++system) {
    const int64_t systemStart = system * systemMs;
    if (system > first && end <= systemStart) {
      break;
    }
    const int64_t pieceStart = std::max(start, systemStart);
    const int64_t pieceEnd = std::min(end, systemStart + systemMs);
    // A note ending exactly on the system's edge counts as finished here, so no empty piece
    // appears in the next system. A note across the edge gives one piece up to the edge and
    // another from the next system's start.
    const bool last = end <= systemStart + systemMs;
    const double x = layout.X(system, pieceStart);
    // Only the note's real end is pulled in; a piece that runs on into the next system is not.
    const double span = layout.X(system, pieceEnd) - x - (last ? gap : 0.0);
    double y = 0;
    double height = 0;
    if (note.channel == DRUM_CHANNEL) {
      // One unit is left free above and below, so the note does not cover the lines between the
      // drum rows.
      y = DrumRowTop(layout, system, note.key) + 1;
      height = DRUM_ROW - 2;
    } else {
      // Two instruments on one key get lanes 2.5 units high. The second one's note starts 2.5 +
      // 0.15 below the top of the row and is 2.2 high; a note with the row to itself is 4.7 high.
      const double laneHeight = KEY_ROW / lane.count;
      y = KeyTop(layout, system, note.key) + lane.index * laneHeight + LANE_GAP / 2;
      height = laneHeight - LANE_GAP;
    }
    svg += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" +
           Number(std::max(MIN_NOTE_WIDTH, span)) + "\" height=\"" + Number(height) + "\"/>";
    if (last) {
      break;
    }
  }
}

void AppendNotes(std::string& svg, const std::vector<RollNote>& notes, const Layout& layout,
                 const std::map<int32_t, std::string>& names) {
  // Matched to the notes by index, so the two lists must keep the same order throughout this
  // function.
  const std::vector<KeyLane> lanes = ShareKeyRows(notes);
  svg += "<g class=\"notes\">\n";
  for (size_t i = 0; i < notes.size(); ++i) {
    const RollNote& note = notes[i];
    // Colour and opacity sit on the group, so the pieces of a note split between systems inherit
    // them and share one tooltip. The times written are the note's own, not the ones limited to
    // the song for drawing.
    svg += "<g class=\"note ch" + std::to_string(note.channel) + "\" fill=\"" +
           ChannelColour(note.channel) + "\" fill-opacity=\"" +
           Number(VelocityOpacity(note.velocity)) + "\" data-key=\"" + std::to_string(note.key) +
           "\" data-start-ms=\"" + std::to_string(note.startMs) + "\" data-end-ms=\"" +
           std::to_string(note.endMs) + "\"><title>" + EscapeXml(Tooltip(note, names)) + "</title>";
    AppendNotePieces(svg, layout, note, lanes[i]);
    svg += "</g>\n";
  }
  svg += "</g>\n";
}

// Stands at the start of the first system and spans that system alone. A page holding several
// rolls has to pass a different id for each, as an id must be unique in a document.
void AppendPlayhead(std::string& svg, const Layout& layout, const std::string& id) {
  const std::string x = Number(ROLL_LEFT);
  svg += "<line id=\"" + EscapeXml(id) + "\" class=\"playhead\" x1=\"" + x + "\" y1=\"" +
         Number(layout.PitchedTop(0)) + "\" x2=\"" + x + "\" y2=\"" +
         Number(layout.SystemBottom(0)) + "\"/>\n";
}

// The class names here are those the Append functions write, so a renamed class has to change in
// both places. The playhead ignores the pointer because it lies over the notes and would otherwise
// block their tooltips.
constexpr const char* ROLL_STYLE =
    "<style>"
    ".bar-line{stroke:#7a7a7a;stroke-width:1.3}"
    ".beat-line{stroke:#d4d4d4;stroke-width:0.7}"
    ".octave-line{stroke:#b8b8b8;stroke-width:0.7}"
    ".drum-line{stroke:#dddddd;stroke-width:0.7}"
    ".black-key{fill:#eef0f4}"
    ".octave-label,.drum-label,.key-label{text-anchor:end;fill:#333}"
    ".drum-label{font-size:11px}"
    ".bar-number{fill:#555;font-size:12px}"
    ".playhead{stroke:#e8112d;stroke-width:2;pointer-events:none}"
    "</style>\n";

}  // namespace

std::vector<RollNote> RollNotes(const Song& song) {
  // Milliseconds as the event list carries them.
  std::vector<RollNote> notes;
  notes.reserve(song.notes.size());
  for (const Note& note : song.notes) {
    // Added in 64 bits, since a late start plus a long duration could overflow 32. A negative
    // duration counts as 0, so a note never ends before it starts.
    const int64_t end = int64_t{note.start} + std::max(0, note.duration);
    notes.push_back({note.channel, note.pitch, note.velocity, TickToMs(note.start), TickToMs(end)});
  }
  // Has to be a stable sort to keep the song's order among notes that start together.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const RollNote& a, const RollNote& b) { return a.startMs < b.startMs; });
  return notes;
}

int32_t BarCount(const Song& song) {
  int64_t lastTick = 0;
  for (const Note& note : song.notes) {
    lastTick = std::max(lastTick, int64_t{note.start} + std::max(0, note.duration));
  }
  // Rounds up, so a note ending exactly on a bar line adds no bar: at 16 ticks a bar, tick 32
  // gives 47 / 16 = 2 and tick 33 gives 3. A song without notes gives 0, which the clamp raises to
  // 1.
  return static_cast<int32_t>(std::clamp<int64_t>((lastTick + TICKS_PER_BAR - 1) / TICKS_PER_BAR, 1,
                                                  std::numeric_limits<int32_t>::max()));
}

double VelocityOpacity(int32_t velocity) {
  // The floor of 0.35 keeps the softest note visible: velocity 0 gives 0.35, 64 about 0.68 and 127
  // gives 1.
  return 0.35 + 0.65 * std::clamp(velocity, 0, 127) / 127.0;
}

std::vector<KeyLane> ShareKeyRows(const std::vector<RollNote>& notes) {
  // Starts every note at lane 0 of 1, the whole row; drum notes are left out of the grouping below
  // and keep it.
  std::vector<KeyLane> lanes(notes.size());
  std::map<int32_t, std::vector<size_t>> byKey;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].channel != DRUM_CHANNEL) {
      byKey[notes[i].key].push_back(i);
    }
  }
  // A note of no length still takes a moment of its row.
  const auto end = [&](size_t i) {
    return std::max<int64_t>(notes[i].endMs, int64_t{notes[i].startMs} + 1);
  };
  // A note's lane is its channel's rank among the channels of the group: with channels 0, 2 and 5,
  // a note of channel 2 gets lane 1 of 3. Notes of one channel share a lane even where they
  // overlap.
  const auto share = [&](const std::vector<size_t>& group) {
    std::set<int32_t> channels;
    for (const size_t i : group) {
      channels.insert(notes[i].channel);
    }
    for (const size_t i : group) {
      const auto lane = channels.find(notes[i].channel);
      lanes[i] = {static_cast<int32_t>(std::distance(channels.begin(), lane)),
                  static_cast<int32_t>(channels.size())};
    }
  };
  // Sweeps each key's notes by start and closes a group when the next note begins at or after
  // everything so far has ended. Overlaps chain: 0 to 100, 90 to 200 and 190 to 300 are one group,
  // although the first and third never sound together, so the lanes keep their height throughout.
  for (auto& [key, indexes] : byKey) {
    std::stable_sort(indexes.begin(), indexes.end(),
                     [&](size_t a, size_t b) { return notes[a].startMs < notes[b].startMs; });
    std::vector<size_t> group;
    int64_t groupEnd = 0;
    for (const size_t i : indexes) {
      if (!group.empty() && notes[i].startMs >= groupEnd) {
        share(group);
        group.clear();
      }
      // The latest end is kept, not the newest note's, because a long note can outlast shorter
      // ones that start after it.
      groupEnd = group.empty() ? end(i) : std::max(groupEnd, end(i));
      group.push_back(i);
    }
    // The last group has no later note to close it. It is never empty, as a key is in the map only
    // once a note has been added.
    share(group);
  }
  return lanes;
}

std::string BuildPianoRollElement(const Song& song, const RollOptions& options) {
  const std::vector<RollNote> notes = RollNotes(song);
  const std::map<int32_t, std::string> names = ChannelInstrumentNames(song);
  const int32_t bars = BarCount(song);
  const double width = std::max(MIN_ROLL_WIDTH, options.width);
  const std::vector<LegendEntry> legend =
      options.legend ? LayOutLegend(names, notes, LegendTop(), width) : std::vector<LegendEntry>{};
  // The last entry is in the lowest row, so it marks where the legend ends. Without a legend the
  // systems move up to where it would have begun.
  const double legendBottom =
      legend.empty() ? LegendTop() : legend.back().y + LEGEND_SWATCH_HEIGHT + 4;
  const Layout layout = MakeLayout(notes, bars, legendBottom, width);
  const std::string height = Number(layout.height);

  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"piano-roll\" width=\"100%\" "
      "preserveAspectRatio=\"xMidYMin meet\" data-ms-per-tick=\"" +
      std::to_string(MS_PER_TICK) + "\" data-ticks-per-bar=\"" + std::to_string(TICKS_PER_BAR) +
      "\" viewBox=\"0 0 " + Number(width) + " " + height +
      "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"13\">\n";
  svg += "<title>" +
         EscapeXml(options.heading.title.empty()
                       ? "Piano roll"
                       : options.heading.title + " \xE2\x80\x94 piano roll") +
         "</title>\n";
  svg += ROLL_STYLE;
  svg += "<rect class=\"background\" width=\"" + Number(width) + "\" height=\"" + height +
         "\" fill=\"#ffffff\"/>\n";
  AppendHeading(svg, notes, options, bars, width);
  AppendLegend(svg, legend);
  AppendSystems(svg, layout, names);
  AppendNotes(svg, notes, layout, names);
  if (options.playhead) {
    AppendPlayhead(svg, layout, options.playheadId);
  }
  svg += "</svg>\n";
  return svg;
}

// The XML declaration may stand only at the very start of a document, so it is added here and left
// out of the element that gets embedded in a page.
std::string BuildPianoRoll(const Song& song, const RollOptions& options) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + BuildPianoRollElement(song, options);
}
