#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arranger/song.h"

// One note of the song as the roll draws it, its times in milliseconds.
struct RollNote {
  int32_t channel;
  int32_t key;
  int32_t velocity;
  int32_t startMs;
  int32_t endMs;
};

// Every note of the song in the order the event list strikes them: by start, and at one instant
// in the song's order. A note of negative length has none.
std::vector<RollNote> RollNotes(const Song& song);

// Bars needed to reach the end of the last note; at least one.
int32_t BarCount(const Song& song);

// How loud a note looks: the fill opacity of a note of this velocity (0..127, clamped).
double VelocityOpacity(int32_t velocity);

// The lane of a key row that a pitched note takes. Where notes of different instruments sound on
// one key at once, the row is shared out between them, one lane per instrument in channel order,
// over the whole stretch of overlapping notes, so that none hides another.
struct KeyLane {
  int32_t index = 0;
  int32_t count = 1;
};

// The lane of every note, in the order of `notes`. Drum notes, which have rows of their own, and
// notes alone on their key get the whole row.
std::vector<KeyLane> ShareKeyRows(const std::vector<RollNote>& notes);

// What the heading says about the song beyond what the messages carry.
struct RollHeading {
  std::string title;  // the song's name
  std::string key;    // the key's name
};

// The width a roll is drawn for, in its own units (a pixel at full size): wide for a screen, narrow
// for a phone. Text keeps its size, so a narrower roll has fewer bars in each system and more
// systems, and reads at the same size on a screen that much narrower.
inline constexpr double WIDE_ROLL_WIDTH = 1600.0;
inline constexpr double NARROW_ROLL_WIDTH = 380.0;
inline constexpr double MIN_ROLL_WIDTH = 360.0;  // room for the pitch labels and one bar

struct RollOptions {
  RollHeading heading;
  // A line of class "playhead" at the start, for a page that moves it with the music.
  bool playhead = false;
  std::string playheadId = "playhead";
  double width = WIDE_ROLL_WIDTH;  // at least MIN_ROLL_WIDTH
  // The legend under the heading; a page whose mixer names the colours leaves it out.
  bool legend = true;
  // The heading's tempo as the metronome mark, "♩ = 106", rather than the time of a sixteenth.
  bool metronomeMark = false;
};

// The piano roll as an <svg> element that fits the width it is shown in (a viewBox and a width of
// 100%): a heading with the song's name, key, tempo and length; a legend whose swatches look like
// the instrument's notes (unless left out); then the song in systems of whole bars, one under the
// other, each with numbered bars, stronger bar lines than beat lines, pitch up the side with note
// names at every C and the black keys' rows shaded, and the drums in a lane of their own with a row
// per key.
//
// Every note is one <g> of class "note chN" (N its channel) that carries its key and times as
// data-key, data-start-ms and data-end-ms, a tooltip (<title>) naming instrument, note, bar and
// beat, and one <rect> per system it sounds in, ending a little early so that notes repeated on
// one key stay apart; its opacity shows its velocity. Every system is a <g class="system"> whose
// data-start-ms, data-end-ms, data-x0, data-x1, data-top and data-bottom say which stretch of time
// it shows and where.
std::string BuildPianoRollElement(const Song& song, const RollOptions& options = {});

// The same as a stand-alone SVG document.
std::string BuildPianoRoll(const Song& song, const RollOptions& options = {});
