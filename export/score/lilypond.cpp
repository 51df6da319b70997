#include "export/score/lilypond.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace {

// The engraver's drum names for the General MIDI keys the drum part uses.
struct DrumName {
  int32_t key;
  const char* note;   // in drum mode
  const char* sound;  // in the drum style table
};
constexpr DrumName DRUM_NAMES[] = {{GM_BASS_DRUM_1, "bd", "bassdrum"},
                                   {GM_ELECTRIC_SNARE, "sne", "electricsnare"},
                                   {GM_CLOSED_HI_HAT, "hhc", "closedhihat"}};

const DrumName& DrumNameOf(int32_t key) {
  for (const DrumName& name : DRUM_NAMES) {
    if (name.key == key) {
      return name;
    }
  }
  throw std::invalid_argument("a drum the engraver has no name for");
}

// Identifiers may hold letters only: 0 is "A", 25 "Z", 26 "BA".
void AppendLetters(std::string& text, size_t index) {
  const size_t from = text.size();
  do {
    text.push_back(static_cast<char>('A' + index % 26));
    index /= 26;
  } while (index > 0);
  std::reverse(text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
}

std::string VoiceName(size_t part, size_t staff, size_t voice) {
  std::string name = "part";
  AppendLetters(name, part);
  name.append("staff");
  AppendLetters(name, staff);
  name.append("voice");
  AppendLetters(name, voice);
  return name;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// The octave LilyPond writes without marks: from the C below middle C.
constexpr int32_t UNMARKED_OCTAVE = 3;

// A pitch in LilyPond's Dutch names, with the octave marks that count from the C below middle C.
std::string PitchName(const Pitch& pitch) {
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(pitch.step)));
  std::string name(1, letter);
  for (int32_t i = 0; i < pitch.alter; ++i) {
    name += "is";
  }
  for (int32_t i = 0; i < -pitch.alter; ++i) {
    name += (i == 0 && (letter == 'e' || letter == 'a')) ? "s" : "es";
  }
  for (int32_t i = UNMARKED_OCTAVE; i < pitch.octave; ++i) {
    name += '\'';
  }
  for (int32_t i = pitch.octave; i < UNMARKED_OCTAVE; ++i) {
    name += ',';
  }
  return name;
}

std::string Duration(int32_t ticks) {
  const std::optional<WrittenValue> value = ValueOf(ticks);
  if (!value) {
    throw std::invalid_argument("a length with no written value");
  }
  return std::to_string(16 / value->base) + (value->dotted ? "." : "");
}

// Staff position of a place on the staff, counted in steps from the middle line (B4).
int32_t StaffPosition(const Pitch& place) {
  static constexpr char letters[] = "CDEFGAB";
  int32_t letter = 0;
  while (letters[letter] != place.step) {
    ++letter;
  }
  return letter + 7 * place.octave - (6 + 7 * 4);
}

void WriteEvent(std::ostringstream& out, const ScoreEvent& event, bool drums) {
  if (event.notes.empty()) {
    out << (event.wholeBarRest ? "R" : "r") << Duration(event.ticks);
  } else {
    auto name = [&](const ScoreNote& note) {
      return drums ? std::string(DrumNameOf(note.key).note) : PitchName(note.written);
    };
    if (event.notes.size() == 1) {
      out << name(event.notes.front());
    } else {
      out << '<';
      for (size_t n = 0; n < event.notes.size(); ++n) {
        out << (n > 0 ? " " : "") << name(event.notes[n]);
      }
      out << '>';
    }
    out << Duration(event.ticks);
    if (event.notes.front().tieToNext) {
      out << '~';
    }
    if (event.beams[0] == BeamMark::Begin) {
      out << '[';
    } else if (event.beams[0] == BeamMark::End) {
      out << ']';
    }
  }
  out << ' ';
}

// Whether measure `m` of a part plays exactly what the one before it plays, and could be written
// as a repeat of it: notes in every voice, none tied into the bar or out of it.
bool RepeatsTheBarBefore(const ScorePart& part, size_t m) {
  if (m == 0) {
    return false;
  }
  const ScoreMeasure& measure = part.measures[m];
  for (const ScoreMeasure* bar : {&part.measures[m - 1], &measure}) {
    for (const StaffMeasure& staff : bar->staves) {
      for (const ScoreVoice& voice : staff.voices) {
        for (const ScoreEvent& event : voice.events) {
          if (event.wholeBarRest) {
            return false;
          }
          for (const ScoreNote& note : event.notes) {
            if (note.tieToNext || note.tieFromPrevious) {
              return false;
            }
          }
        }
      }
    }
  }
  return measure == part.measures[m - 1];
}

// One voice of one staff through the whole piece, bar by bar. Bars where the voice has nothing
// are spacers; runs of whole-bar rests become one multi-bar rest; in the drum part a run of
// equal bars is written once with a percent repeat.
void WriteVoice(std::ostringstream& out, const ScorePart& part, size_t staff, size_t voiceIndex,
                bool drums) {
  const int32_t number = [&] {
    int32_t first = 1;
    for (size_t s = 0; s < staff; ++s) {
      first += part.staves[s].voiceCount;
    }
    return first + static_cast<int32_t>(voiceIndex);
  }();
  int32_t restBars = 0;
  auto flushRests = [&] {
    if (restBars > 0) {
      out << "R1";
      if (restBars > 1) {
        out << '*' << restBars;
      }
      out << " |\n    ";
      restBars = 0;
    }
  };
  for (size_t m = 0; m < part.measures.size();) {
    size_t run = 1;
    while (drums && m + run < part.measures.size() && RepeatsTheBarBefore(part, m + run)) {
      ++run;
    }
    const ScoreVoice* voice = nullptr;
    for (const ScoreVoice& v : part.measures[m].staves[staff].voices) {
      if (v.number == number) {
        voice = &v;
      }
    }
    if (voice == nullptr) {
      flushRests();
      out << "s1 |\n    ";
    } else if (voice->events.size() == 1 && voice->events.front().wholeBarRest) {
      ++restBars;
    } else {
      flushRests();
      if (run > 1) {
        out << "\\repeat percent " << run << " { ";
      }
      for (const ScoreEvent& event : voice->events) {
        WriteEvent(out, event, drums);
      }
      out << (run > 1 ? "} " : "") << "|\n    ";
      m += run;
      continue;
    }
    ++m;
  }
  flushRests();
}

// What every staff shares, bar by bar: the rehearsal marks, the bar numbers, the line (and, in
// the full score, page) breaks, and the final bar line with the repeat said over it.
void WriteStructure(std::ostringstream& out, const Score& score, const char* name,
                    bool pageBreaks) {
  out << name << " = {\n"
      << "    \\set Score.barNumberVisibility = #(every-nth-bar-number-visible "
      << BAR_NUMBER_INTERVAL << ")\n"
      << "    \\override Score.BarNumber.break-visibility = ##(#f #t #t)\n"
      << "    \\autoLineBreaksOff \\autoPageBreaksOff\n    ";
  const size_t measures = score.parts.empty() ? 0 : score.parts.front().measures.size();
  auto has = [](const std::vector<int32_t>& starts, size_t m) {
    return std::find(starts.begin(), starts.end(), static_cast<int32_t>(m)) != starts.end();
  };
  // The bars between breaks and marks are one skip: a skip on every bar would keep the parts'
  // rests from joining into multi-bar rests.
  size_t skipped = 0;
  auto flushSkips = [&] {
    if (skipped > 0) {
      out << "s1*" << skipped << " ";
      skipped = 0;
    }
  };
  for (size_t m = 0; m < measures; ++m) {
    const bool marked = std::any_of(score.marks.begin(), score.marks.end(), [&](const auto& k) {
      return k.measure == static_cast<int32_t>(m);
    });
    if (marked || has(score.systemStarts, m)) {
      flushSkips();
    }
    if (has(score.pageStarts, m) && pageBreaks) {
      out << "\\pageBreak\n    ";
    } else if (has(score.systemStarts, m)) {
      out << "\\break\n    ";
    }
    for (const RehearsalMark& mark : score.marks) {
      if (mark.measure == static_cast<int32_t>(m)) {
        out << "\\mark \\markup \\box \\bold " << Quoted(mark.text) << " ";
      }
    }
    ++skipped;
  }
  flushSkips();
  out << "\n    \\textEndMark \\markup \\italic " << Quoted(REPEAT_TEXT) << " \\bar \"|.\"\n}\n";
}

const char* ClefName(Clef clef) {
  switch (clef) {
    case Clef::Treble:
      return "treble";
    case Clef::TrebleOctaveDown:
      return "treble_8";
    case Clef::Bass:
      return "bass";
    case Clef::Percussion:
      return "percussion";
  }
  return "treble";
}

void WriteVariables(std::ostringstream& out, const Score& score) {
  for (size_t p = 0; p < score.parts.size(); ++p) {
    const ScorePart& part = score.parts[p];
    const bool drums = !part.drums.empty();
    for (size_t s = 0; s < part.staves.size(); ++s) {
      for (int32_t v = 0; v < part.staves[s].voiceCount; ++v) {
        out << VoiceName(p, s, static_cast<size_t>(v)) << " = " << (drums ? "\\drummode " : "")
            << "{\n    ";
        WriteVoice(out, part, s, static_cast<size_t>(v), drums);
        out << "\n}\n";
      }
    }
  }
  out << "chordSymbols = \\chordmode {\n    ";
  for (const std::optional<ChordSymbol>& chord : score.chords) {
    out << (chord ? PitchName({chord->root.step, chord->root.alter, 3}) : std::string("s")) << "1 ";
  }
  out << "\n}\n";
  WriteStructure(out, score, "scoreStructure", true);
  WriteStructure(out, score, "partStructure", false);
}

void WriteDrumStyle(std::ostringstream& out, const ScorePart& part) {
  out << "        \\set DrumStaff.drumStyleTable = #(alist->hash-table '(";
  for (const DrumSound& sound : part.drums) {
    out << "(" << DrumNameOf(sound.key).sound << " "
        << (sound.head == Notehead::Cross ? "cross" : "default") << " #f "
        << StaffPosition(sound.place) << ")";
  }
  out << "))\n";
}

// In the full score each staff (or the piano's pair) is named; in a part the heading names it.
// The first staff of a score carries what all staves share (`structure`, or nothing).
void WriteStaff(std::ostringstream& out, const Score& score, size_t p, size_t s, bool withTempo,
                bool named, const char* structure) {
  const ScorePart& part = score.parts[p];
  const bool drums = !part.drums.empty();
  const bool grand = part.staves.size() > 1;
  out << "      \\new " << (drums ? "DrumStaff" : "Staff");
  if (!grand && named) {
    out << " \\with { instrumentName = " << Quoted(part.name)
        << " shortInstrumentName = " << Quoted(part.abbreviation) << " }";
  }
  out << " {\n";
  if (drums) {
    WriteDrumStyle(out, part);
  } else {
    out << "        \\clef " << Quoted(ClefName(part.staves[s].clef)) << " \\key "
        << PitchName({score.key.tonic.step, score.key.tonic.alter, UNMARKED_OCTAVE})
        << (score.key.major ? " \\major\n" : " \\minor\n");
  }
  out << "        \\numericTimeSignature \\time " << score.beatsPerBar << "/" << score.beatType
      << "\n";
  if (withTempo) {
    out << "        \\tempo " << score.beatType << " = " << score.metronomeMark << "\n";
  }
  out << "        <<\n";
  if (structure != nullptr) {
    out << "          \\" << structure << "\n";
  }
  const int32_t voices = part.staves[s].voiceCount;
  static const char* const voiceStyles[] = {"voiceOne", "voiceTwo", "voiceThree", "voiceFour"};
  for (int32_t v = 0; v < voices; ++v) {
    out << "          \\new " << (drums ? "DrumVoice" : "Voice") << " { ";
    if (voices > 1) {
      out << "\\" << voiceStyles[v % 4] << " ";
    }
    if (drums) {
      // One percent sign and count for the bar, however many voices repeat it.
      out << (v == 0 ? "\\set countPercentRepeats = ##t "
                       "\\set repeatCountVisibility = #(every-nth-repeat-count-visible 4) "
                     : "\\omit PercentRepeat \\omit PercentRepeatCounter ");
    }
    out << "\\autoBeamOff \\" << VoiceName(p, s, static_cast<size_t>(v)) << " }\n";
  }
  out << "        >>\n"
      << "      }\n";
}

void WritePart(std::ostringstream& out, const Score& score, size_t p, bool withTempo, bool named,
               const char* structure) {
  const ScorePart& part = score.parts[p];
  if (part.chordSymbols) {
    out << "      \\new ChordNames \\chordSymbols\n";
  }
  if (part.staves.size() > 1) {
    out << "      \\new PianoStaff ";
    if (named) {
      out << "\\with { instrumentName = " << Quoted(part.name)
          << " shortInstrumentName = " << Quoted(part.abbreviation) << " } ";
    }
    out << "<<\n";
  }
  for (size_t s = 0; s < part.staves.size(); ++s) {
    WriteStaff(out, score, p, s, withTempo && s == 0, named, s == 0 ? structure : nullptr);
  }
  if (part.staves.size() > 1) {
    out << "      >>\n";
  }
}

// The key to the drum part's lines: each sound on its place, named under it.
void WriteDrumLegend(std::ostringstream& out, const ScorePart& part) {
  out << "  \\score {\n"
      << "    \\new DrumStaff \\with { \\remove \"Time_signature_engraver\" } {\n";
  WriteDrumStyle(out, part);
  out << "        \\drummode { \\textLengthOn \\stemUp";
  for (const DrumSound& sound : part.drums) {
    out << " " << DrumNameOf(sound.key).note << "4_" << Quoted(sound.name) << " s2";
  }
  out << " \\bar \"||\" }\n"
      << "    }\n"
      << "    \\layout { indent = 0\\mm ragged-right = ##t \\context { \\Score "
         "\\remove \"Bar_number_engraver\" } }\n"
      << "  }\n";
}

}  // namespace

std::string BuildLilyPond(const Score& score) {
  std::ostringstream out;
  out << "\\version \"2.24.0\"\n"
      << "#(set-default-paper-size \"a4\")\n"
      << "\\paper {\n"
      << "  ragged-last-bottom = ##t\n"
      << "  bookpart-level-page-numbering = ##t\n"
      // The note on the harmony, at the foot of the first page of a bookpart that has one.
      << "  oddFooterMarkup = \\markup \\fill-line { \\if \\on-first-page-of-part \\small "
         "\\wordwrap-field #'header:harmonynote }\n"
      << "  evenFooterMarkup = \\oddFooterMarkup\n"
      << "}\n"
      << "\\header { tagline = ##f pdftitle = " << Quoted(score.title) << " }\n"
      << "\\layout {\n"
      // Multi-bar rests as the numbered bar, whatever their length.
      << "  \\context { \\Score \\override MultiMeasureRest.expand-limit = #1 }\n"
      << "}\n";
  WriteVariables(out, score);

  // The full score: smaller staves, so that a page holds two systems of every part.
  out << "\\bookpart {\n"
      << "  \\header { title = " << Quoted(score.title)
      << " subtitle = \"Score\" harmonynote = " << Quoted(HARMONY_FOOTNOTE) << " }\n"
      << "  \\score {\n"
      << "    <<\n";
  for (size_t p = 0; p < score.parts.size(); ++p) {
    WritePart(out, score, p, p == 0, true, p == 0 ? "scoreStructure" : nullptr);
  }
  out << "    >>\n"
      << "    \\layout {\n"
      << "      #(layout-set-staff-size 12) indent = 20\\mm short-indent = 10\\mm\n"
      << "      \\context { \\Score \\override SpacingSpanner.common-shortest-duration =\n"
      << "        #(ly:make-moment 1/8) \\override MultiMeasureRest.expand-limit = #1 }\n"
      << "    }\n"
      << "  }\n"
      << "}\n";

  // The parts, one per player, each on a page of its own so that no part turns a page.
  for (size_t p = 0; p < score.parts.size(); ++p) {
    const ScorePart& part = score.parts[p];
    out << "\\bookpart {\n"
        << "  \\header { title = " << Quoted(score.title) << " instrument = " << Quoted(part.name);
    if (part.accompaniment) {
      out << " harmonynote = " << Quoted(HARMONY_FOOTNOTE);
    }
    out << " }\n";
    if (!part.drums.empty()) {
      WriteDrumLegend(out, part);
    }
    out << "  \\score {\n"
        << "    \\compressMMRests <<\n";
    WritePart(out, score, p, true, false, "partStructure");
    out << "    >>\n"
        << "    \\layout { indent = 0\\mm \\context { \\Score "
           "\\override MultiMeasureRest.expand-limit = #1 } }\n"
        << "  }\n"
        << "}\n";
  }
  return out.str();
}
