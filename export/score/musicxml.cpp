/*
 * Serialises a finished score as MusicXML text, appending to one string stream from top to bottom
 * with no second pass. The part list comes first and declares the part and instrument ids; each
 * part's measures follow and refer back to them. Ids are rebuilt from the part index and drum key
 * wherever they are needed, so both places must count the same way. Inside a measure the voices
 * are written one after another, with the time position wound back a bar between them. Rhythm,
 * spelling, beams and accidentals are taken from the model as they stand, and model ticks are
 * written directly as MusicXML durations.
 */
#include "export/score/musicxml.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "export/text/song_text.h"

namespace {

// Sixteenths are the shortest value, so a quarter note is four divisions.
constexpr int32_t DIVISIONS = 4;
// MusicXML's dynamics attribute counts in percent of this velocity.
constexpr double FORTE_VELOCITY = 90.0;

// The format must consume exactly one double. The buffer keeps at most 31 characters and cuts off
// anything longer.
std::string Number(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Index 0 gives "P1". The letter is needed because an XML id may not begin with a digit.
std::string PartId(size_t index) {
  std::string id = "P";
  id.append(std::to_string(index + 1));
  return id;
}

// Key 36 in the part at index 1 gives "P2-I37". WritePartList declares these ids and WriteEvent
// refers to them, so a change here must suit both.
std::string DrumInstrumentId(size_t part, int32_t key) {
  std::string id = PartId(part);
  id.append("-I");
  id.append(std::to_string(key + 1));
  return id;
}

// Takes the undotted base from ValueOf, not the event's ticks: 12 ticks arrive as base 8 with a
// dot, and so become a dotted "half". Base 1 falls to the default.
const char* TypeName(int32_t base) {
  switch (base) {
    case 16:
      return "whole";
    case 8:
      return "half";
    case 4:
      return "quarter";
    case 2:
      return "eighth";
    default:
      return "16th";
  }
}

// An alteration of 0 reaches the default: a C without alteration under a signature of five sharps
// needs a natural sign.
const char* AccidentalName(int32_t alter) {
  switch (alter) {
    case -2:
      return "flat-flat";
    case -1:
      return "flat";
    case 1:
      return "sharp";
    case 2:
      return "double-sharp";
    default:
      return "natural";
  }
}

// None yields an empty string, which is not a valid beam value, so WriteEvent skips such marks
// before calling.
const char* BeamName(BeamMark mark) {
  switch (mark) {
    case BeamMark::Begin:
      return "begin";
    case BeamMark::Continue:
      return "continue";
    case BeamMark::End:
      return "end";
    case BeamMark::ForwardHook:
      return "forward hook";
    case BeamMark::BackwardHook:
      return "backward hook";
    default:
      return "";
  }
}

// The number attribute ties a clef to its staff and is left out for a part with a single staff.
void WriteClef(std::ostringstream& out, Clef clef, size_t number, bool numbered) {
  out << "        <clef";
  if (numbered) {
    out << " number=\"" << number << "\"";
  }
  out << ">";
  switch (clef) {
    case Clef::Treble:
      out << "<sign>G</sign><line>2</line>";
      break;
    case Clef::TrebleOctaveDown:
      out << "<sign>G</sign><line>2</line><clef-octave-change>-1</clef-octave-change>";
      break;
    case Clef::Bass:
      out << "<sign>F</sign><line>4</line>";
      break;
    case Clef::Percussion:
      out << "<sign>percussion</sign>";
      break;
  }
  out << "</clef>\n";
}

void WritePartList(std::ostringstream& out, const Score& score) {
  out << "  <part-list>\n";
  for (size_t p = 0; p < score.parts.size(); ++p) {
    const ScorePart& part = score.parts[p];
    const std::string id = PartId(p);
    out << "    <score-part id=\"" << id << "\">\n"
        << "      <part-name>" << EscapeXmlText(part.name) << "</part-name>\n"
        << "      <part-abbreviation>" << EscapeXmlText(part.abbreviation)
        << "</part-abbreviation>\n";
    // A pitched part has one instrument, "-I1", which its notes need not name. A drum part
    // declares one per kit sound, because each unpitched note has to say which sound it is.
    if (part.drums.empty()) {
      out << "      <score-instrument id=\"" << id << "-I1\"><instrument-name>"
          << EscapeXmlText(part.name) << "</instrument-name></score-instrument>\n"
          << "      <midi-instrument id=\"" << id << "-I1\"><midi-channel>" << part.channel + 1
          << "</midi-channel>";
      // The model counts programs from 0 and MusicXML from 1, so program 0 is written as 1.
      // Channels and drum keys are shifted the same way. A part without a program gets no element
      // at all.
      if (part.program) {
        out << "<midi-program>" << *part.program + 1 << "</midi-program>";
      }
      out << "</midi-instrument>\n";
    } else {
      for (const DrumSound& drum : part.drums) {
        out << "      <score-instrument id=\"" << DrumInstrumentId(p, drum.key)
            << "\"><instrument-name>" << EscapeXmlText(drum.name)
            << "</instrument-name></score-instrument>\n";
      }
      // A second loop over the same drums, because the format wants every score-instrument of a
      // part before its first midi-instrument.
      for (const DrumSound& drum : part.drums) {
        out << "      <midi-instrument id=\"" << DrumInstrumentId(p, drum.key)
            << "\"><midi-channel>" << part.channel + 1 << "</midi-channel><midi-unpitched>"
            << drum.key + 1 << "</midi-unpitched></midi-instrument>\n";
      }
    }
    out << "    </score-part>\n";
  }
  out << "  </part-list>\n";
}

// The children follow the order the MusicXML schema fixes: divisions, key, time, staves, clefs. A
// drum part has no key, since its notes carry no pitch.
void WriteAttributes(std::ostringstream& out, const Score& score, const ScorePart& part) {
  out << "      <attributes>\n"
      << "        <divisions>" << DIVISIONS << "</divisions>\n";
  if (part.drums.empty()) {
    out << "        <key><fifths>" << score.key.fifths << "</fifths><mode>"
        << (score.key.major ? "major" : "minor") << "</mode></key>\n";
  }
  out << "        <time><beats>" << score.beatsPerBar << "</beats><beat-type>" << score.beatType
      << "</beat-type></time>\n";
  if (part.staves.size() > 1) {
    out << "        <staves>" << part.staves.size() << "</staves>\n";
  }
  for (size_t s = 0; s < part.staves.size(); ++s) {
    WriteClef(out, part.staves[s].clef, s + 1, part.staves.size() > 1);
  }
  out << "      </attributes>\n";
}

// Score-wide directions go over the first part's top staff.
void WriteTempo(std::ostringstream& out, const Score& score) {
  // The printed mark and the playback tempo come from separate fields, so the sound element can
  // hold a fraction that the metronome mark does not show.
  out << "      <direction placement=\"above\">\n"
      << "        <direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>"
      << score.metronomeMark << "</per-minute></metronome></direction-type>\n"
      << "        <staff>1</staff>\n"
      << "        <sound tempo=\"" << Number(score.quarterNotesPerMinute, "%.6f") << "\"/>\n"
      << "      </direction>\n";
}

void WriteRehearsalMark(std::ostringstream& out, const RehearsalMark& mark) {
  out << "      <direction placement=\"above\">\n"
      << "        <direction-type><rehearsal enclosure=\"square\">" << EscapeXmlText(mark.text)
      << "</rehearsal></direction-type>\n"
      << "        <staff>1</staff>\n"
      << "      </direction>\n";
}

void WriteWords(std::ostringstream& out, const std::string& text) {
  out << "      <direction placement=\"above\">\n"
      << "        <direction-type><words font-style=\"italic\">" << EscapeXmlText(text)
      << "</words></direction-type>\n"
      << "        <staff>1</staff>\n"
      << "      </direction>\n";
}

// Only the root varies. The kind is fixed as major, in line with SpellChordTone, which accepts
// just the root, major third and fifth.
void WriteChordSymbol(std::ostringstream& out, const ChordSymbol& chord) {
  out << "      <harmony placement=\"above\"><root><root-step>" << chord.root.step
      << "</root-step>";
  if (chord.root.alter != 0) {
    out << "<root-alter>" << chord.root.alter << "</root-alter>";
  }
  out << "</root><kind>major</kind><staff>1</staff></harmony>\n";
}

// What stays the same for all events of one voice in one measure. The part pointer is borrowed
// from the score and must not outlive it.
struct VoiceContext {
  size_t partIndex;
  const ScorePart* part;
  int32_t voice;
  size_t staff;      // from 1
  const char* stem;  // "up", "down" or nothing
};

// Writes one event as a gap, a rest or a chord. Each branch moves the time position on by exactly
// event.ticks, which the backup in WritePart relies on. The children of a note follow the schema's
// order, so new ones cannot simply be added at the end.
void WriteEvent(std::ostringstream& out, const VoiceContext& context, const ScoreEvent& event) {
  const bool numbered = context.part->staves.size() > 1;
  // Empty for a length that no single plain or dotted value can show, such as 5 ticks. The type is
  // then left out and the duration alone carries the length.
  const std::optional<WrittenValue> value = ValueOf(event.ticks);
  auto writeValue = [&] {
    out << "        <voice>" << context.voice << "</voice>\n";
    // A whole-bar rest gets no type either: measure="yes" already says that it fills the bar.
    if (!event.wholeBarRest && value) {
      out << "        <type>" << TypeName(value->base) << "</type>\n";
      if (value->dotted) {
        out << "        <dot/>\n";
      }
    }
  };
  if (event.notes.empty() && !context.part->drums.empty()) {
    // The drum voices' silences are left open rather than written as rests: a notation program
    // that files the drum notes by their instrument (MuseScore 3 does) would otherwise find the
    // feet's rests where the hands play, and the hands' where the feet do. Readers draw the
    // rests the voices need.
    out << "      <forward><duration>" << event.ticks << "</duration><voice>" << context.voice
        << "</voice></forward>\n";
    return;
  }
  if (event.notes.empty()) {
    out << "      <note>\n"
        << "        <rest" << (event.wholeBarRest ? " measure=\"yes\"" : "") << "/>\n"
        << "        <duration>" << event.ticks << "</duration>\n";
    writeValue();
    if (numbered) {
      out << "        <staff>" << context.staff << "</staff>\n";
    }
    out << "      </note>\n";
    return;
  }
  for (size_t n = 0; n < event.notes.size(); ++n) {
    const ScoreNote& note = event.notes[n];
    // Velocity 90 becomes 100.00 and 45 becomes 50.00. Louder notes go above 100, so 127 becomes
    // 141.11.
    out << "      <note dynamics=\"" << Number(note.velocity * 100.0 / FORTE_VELOCITY, "%.2f")
        << "\">\n";
    // Marks the second and later notes as sounding with the first. Without it each would start
    // after the one before and push the rest of the voice later.
    if (n > 0) {
      out << "        <chord/>\n";
    }
    const bool drum = !context.part->drums.empty();
    if (drum) {
      // For a drum the written pitch is only a place on the staff; the sound comes from the
      // instrument id below, built from note.key.
      out << "        <unpitched><display-step>" << note.written.step
          << "</display-step><display-octave>" << note.written.octave
          << "</display-octave></unpitched>\n";
    } else {
      out << "        <pitch><step>" << note.written.step << "</step>";
      if (note.written.alter != 0) {
        out << "<alter>" << note.written.alter << "</alter>";
      }
      out << "<octave>" << note.written.octave << "</octave></pitch>\n";
    }
    out << "        <duration>" << event.ticks << "</duration>\n";
    // The middle piece of a long note has both flags and gets a stop and then a start. The tie
    // elements here concern sound, while the tied elements under notations draw the curve, so both
    // sets are written from the same flags.
    if (note.tieFromPrevious) {
      out << "        <tie type=\"stop\"/>\n";
    }
    if (note.tieToNext) {
      out << "        <tie type=\"start\"/>\n";
    }
    if (drum) {
      out << "        <instrument id=\"" << DrumInstrumentId(context.partIndex, note.key)
          << "\"/>\n";
    }
    writeValue();
    if (note.showAccidental) {
      out << "        <accidental>" << AccidentalName(note.written.alter) << "</accidental>\n";
    }
    if (context.stem != nullptr) {
      out << "        <stem>" << context.stem << "</stem>\n";
    }
    if (note.head == Notehead::Cross) {
      out << "        <notehead>x</notehead>\n";
    }
    if (numbered) {
      out << "        <staff>" << context.staff << "</staff>\n";
    }
    // Level 0 is the eighths' beam and is written as number 1; level 1 is the sixteenths' beam,
    // number 2.
    for (size_t level = 0; level < event.beams.size(); ++level) {
      if (event.beams[level] != BeamMark::None) {
        out << "        <beam number=\"" << level + 1 << "\">" << BeamName(event.beams[level])
            << "</beam>\n";
      }
    }
    if (note.tieFromPrevious || note.tieToNext) {
      out << "        <notations>";
      if (note.tieFromPrevious) {
        out << "<tied type=\"stop\"/>";
      }
      if (note.tieToNext) {
        out << "<tied type=\"start\"/>";
      }
      out << "</notations>\n";
    }
    out << "      </note>\n";
  }
}

void WritePart(std::ostringstream& out, const Score& score, size_t p) {
  const ScorePart& part = score.parts[p];
  out << "  <part id=\"" << PartId(p) << "\">\n";
  for (size_t m = 0; m < part.measures.size(); ++m) {
    out << "    <measure number=\"" << m + 1 << "\">\n";
    const int32_t number = static_cast<int32_t>(m);
    auto starts = [&](const std::vector<int32_t>& starts) {
      return std::find(starts.begin(), starts.end(), number) != starts.end();
    };
    // Page starts are tested first because SetBreaks picks them from the system starts. Such a bar
    // is in both lists and would otherwise get only a new system.
    if (starts(score.pageStarts)) {
      out << "      <print new-page=\"yes\"/>\n";
    } else if (starts(score.systemStarts)) {
      out << "      <print new-system=\"yes\"/>\n";
    }
    // Attributes stay in force until changed, so writing them once in the first measure covers the
    // whole part.
    if (m == 0) {
      WriteAttributes(out, score, part);
      if (p == 0) {
        WriteTempo(out, score);
      }
    }
    if (p == 0) {
      for (const RehearsalMark& mark : score.marks) {
        if (mark.measure == number) {
          WriteRehearsalMark(out, mark);
        }
      }
      if (m + 1 == part.measures.size()) {
        WriteWords(out, REPEAT_TEXT);
      }
    }
    // The index check keeps a chord list shorter than the part from being read past its end; a bar
    // without a chord gets no symbol.
    if (part.chordSymbols && m < score.chords.size() && score.chords[m]) {
      WriteChordSymbol(out, *score.chords[m]);
    }
    const ScoreMeasure& measure = part.measures[m];
    bool first = true;
    for (size_t s = 0; s < measure.staves.size(); ++s) {
      const StaffMeasure& staff = measure.staves[s];
      // Needs at least one voice per staff. BuildPart ensures this by giving a silent staff's
      // first voice a whole-bar rest, which also makes this the staff's first voice in every
      // measure.
      const int32_t firstVoice = staff.voices.front().number;
      for (const ScoreVoice& voice : staff.voices) {
        // Winds back to the bar line before every voice but the measure's first, across staves
        // too: two staves of one voice each need one backup. This works only if each voice fills
        // its bar exactly, as BarOfVoice does by padding with rests.
        if (!first) {
          out << "      <backup><duration>" << TICKS_PER_BAR << "</duration></backup>\n";
        }
        first = false;
        const char* stem = nullptr;
        // Asks for the staff's voice count over the whole part, not this measure's, so a voice
        // keeps its stem direction in bars where the others are silent. With a single voice the
        // stem is left to the reader.
        if (part.staves[s].voiceCount > 1) {
          stem = voice.number == firstVoice ? "up" : "down";
        }
        const VoiceContext context{p, &part, voice.number, s + 1, stem};
        for (const ScoreEvent& event : voice.events) {
          WriteEvent(out, context, event);
        }
      }
    }
    if (m + 1 == part.measures.size()) {
      out << "      <barline location=\"right\"><bar-style>light-heavy</bar-style></barline>\n";
    }
    out << "    </measure>\n";
  }
  out << "  </part>\n";
}

}  // namespace

std::string BuildMusicXml(const Score& score) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
      << "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
         "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
      << "<score-partwise version=\"4.0\">\n"
      << "  <work><work-title>" << EscapeXmlText(score.title) << "</work-title></work>\n"
      << "  <identification>\n"
      << "    <encoding>\n"
      << "      <software>velmora-export</software>\n"
      << "      <supports element=\"accidental\" type=\"yes\"/>\n"
      << "      <supports element=\"beam\" type=\"yes\"/>\n"
      << "    </encoding>\n"
      << "  </identification>\n";
  // Must come before the parts, which refer to the ids declared here. Both loops number the parts
  // by their position in score.parts.
  WritePartList(out, score);
  for (size_t p = 0; p < score.parts.size(); ++p) {
    WritePart(out, score, p);
  }
  out << "</score-partwise>\n";
  return out.str();
}
