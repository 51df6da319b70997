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
constexpr DrumName DRUM_NAMES[] = {
    {36, "bd", "bassdrum"}, {40, "sne", "electricsnare"}, {42, "hhc", "closedhihat"}};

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
  for (int32_t i = 3; i < pitch.octave; ++i) {
    name += '\'';
  }
  for (int32_t i = pitch.octave; i < 3; ++i) {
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
    if (!event.dynamic.empty()) {
      out << "\\" << event.dynamic;
    }
    if (event.beams[0] == BeamMark::Begin) {
      out << '[';
    } else if (event.beams[0] == BeamMark::End) {
      out << ']';
    }
  }
  out << ' ';
}

// One voice of one staff through the whole piece, bar by bar. Bars where the voice has nothing
// are spacers; runs of whole-bar rests become one multi-bar rest.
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
  for (const ScoreMeasure& measure : part.measures) {
    const ScoreVoice* voice = nullptr;
    for (const ScoreVoice& v : measure.staves[staff].voices) {
      if (v.number == number) {
        voice = &v;
      }
    }
    if (voice == nullptr) {
      flushRests();
      out << "s1 |\n    ";
      continue;
    }
    if (voice->events.size() == 1 && voice->events.front().wholeBarRest) {
      ++restBars;
      continue;
    }
    flushRests();
    for (const ScoreEvent& event : voice->events) {
      WriteEvent(out, event, drums);
    }
    out << "|\n    ";
  }
  flushRests();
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
        out << VoiceName(p, s, static_cast<size_t>(v)) << " = "
            << (drums ? "\\drummode " : "") << "{\n    ";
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
}

// In the full score each staff (or the piano's pair) is named; in a part the heading names it.
void WriteStaff(std::ostringstream& out, const Score& score, size_t p, size_t s, bool withTempo,
                bool named) {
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
    out << "        \\set DrumStaff.drumStyleTable = #(alist->hash-table '(";
    for (const DrumSound& sound : part.drums) {
      out << "(" << DrumNameOf(sound.key).sound << " "
          << (sound.head == Notehead::Cross ? "cross" : "default") << " #f "
          << StaffPosition(sound.place) << ")";
    }
    out << "))\n";
  } else {
    out << "        \\clef " << Quoted(ClefName(part.staves[s].clef)) << " \\key b \\major\n";
  }
  out << "        \\numericTimeSignature \\time " << score.beatsPerBar << "/" << score.beatType
      << "\n";
  if (withTempo) {
    out << "        \\tempo 4 = " << score.metronomeMark << "\n";
  }
  const int32_t voices = part.staves[s].voiceCount;
  if (voices == 1) {
    out << "        \\autoBeamOff \\" << VoiceName(p, s, 0) << "\n";
  } else {
    static const char* const voiceStyles[] = {"voiceOne", "voiceTwo", "voiceThree", "voiceFour"};
    out << "        <<\n";
    for (int32_t v = 0; v < voices; ++v) {
      out << "          \\new " << (drums ? "DrumVoice" : "Voice") << " { \\"
          << voiceStyles[v % 4] << " \\autoBeamOff \\" << VoiceName(p, s, static_cast<size_t>(v))
          << " }\n";
    }
    out << "        >>\n";
  }
  out << "      }\n";
}

void WritePart(std::ostringstream& out, const Score& score, size_t p, bool withTempo,
               bool named) {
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
    WriteStaff(out, score, p, s, withTempo && s == 0, named);
  }
  if (part.staves.size() > 1) {
    out << "      >>\n";
  }
}

}  // namespace

std::string BuildLilyPond(const Score& score) {
  std::ostringstream out;
  out << "\\version \"2.24.0\"\n"
      << "#(set-default-paper-size \"a4\")\n"
      << "\\paper {\n"
      << "  ragged-last-bottom = ##t\n"
      << "  bookpart-level-page-numbering = ##t\n"
      << "}\n"
      << "\\header { tagline = ##f pdftitle = " << Quoted(score.title) << " }\n";
  WriteVariables(out, score);

  // The full score: smaller staves, so that a page holds two or three systems of every part.
  out << "\\bookpart {\n"
      << "  \\header { title = " << Quoted(score.title) << " subtitle = \"Score\" }\n"
      << "  \\score {\n"
      << "    <<\n";
  for (size_t p = 0; p < score.parts.size(); ++p) {
    WritePart(out, score, p, p == 0, true);
  }
  out << "    >>\n"
      << "    \\layout {\n"
      << "      #(layout-set-staff-size 13) indent = 20\\mm short-indent = 10\\mm\n"
      << "      \\context { \\Score \\override SpacingSpanner.common-shortest-duration =\n"
      << "        #(ly:make-moment 1/8) }\n"
      << "    }\n"
      << "  }\n"
      << "}\n";

  // The parts, one per player.
  for (size_t p = 0; p < score.parts.size(); ++p) {
    out << "\\bookpart {\n"
        << "  \\header { title = " << Quoted(score.title)
        << " instrument = " << Quoted(score.parts[p].name) << " }\n"
        << "  \\score {\n"
        << "    <<\n";
    WritePart(out, score, p, true, false);
    out << "    >>\n"
        << "    \\layout { indent = 0\\mm \\context { \\Score skipBars = ##t } }\n"
        << "  }\n"
        << "}\n";
  }
  return out.str();
}
