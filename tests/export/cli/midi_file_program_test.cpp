// velmora-export run as a program: the MIDI file, read back by mido.
#include "tests/export/cli/export_program.h"

namespace {

// ---- The MIDI file ----

struct MidiTrack {
  std::vector<std::string> names;
  std::vector<std::pair<int64_t, int64_t>> tempos;             // tick, microseconds
  std::vector<std::tuple<int64_t, int, int>> timeSignatures;   // tick, numerator, denominator
  std::vector<std::pair<int64_t, std::string>> keySignatures;  // tick, key
  size_t otherMetaEvents = 0;
  std::vector<MidiEvent> messages;  // times in ms
};

// The defaults match none of the expected values, so a header that was never read shows up in the
// checks. The declared track count is kept apart from the tracks found, to compare the two.
struct MidiDump {
  int format = -1;
  int ticksPerQuarter = 0;
  size_t declaredTracks = 0;
  std::vector<MidiTrack> tracks;
};

// Ticks back to the list's milliseconds at 568 ms per quarter; only whole milliseconds count.
int32_t TicksToMs(int64_t tick, int ticksPerQuarter) {
  // At 480 ticks per quarter a tick is 71/60 ms, so just multiples of 60 ticks land on a whole
  // millisecond: 60 * 568 / 480 = 71. Multiplying first, in 64 bits, keeps the remainder exact.
  const int64_t scaled = tick * 568;
  EXPECT_EQ(scaled % ticksPerQuarter, 0) << "tick " << tick << " is not a whole millisecond";
  return static_cast<int32_t>(scaled / ticksPerQuarter);
}

// Each line starts with its kind. All but file and track lines then carry a tick and belong to the
// latest track. The file line must come before the messages, because its ticks per quarter are the
// divisor in TicksToMs.
MidiDump ParseMidiDump(const std::vector<std::string>& lines) {
  MidiDump dump;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    int64_t tick = 0;
    in >> kind;
    if (kind == "file") {
      in >> dump.format >> dump.ticksPerQuarter >> dump.declaredTracks;
      continue;
    }
    if (kind == "track") {
      dump.tracks.emplace_back();
      continue;
    }
    if (dump.tracks.empty()) {
      ADD_FAILURE() << "line before any track: " << line;
      continue;
    }
    MidiTrack& track = dump.tracks.back();
    in >> tick;
    if (kind == "name") {
      std::string name;
      // std::ws drops the separating blank and getline takes the rest, so a name with spaces stays
      // whole.
      std::getline(in >> std::ws, name);
      track.names.push_back(name);
    } else if (kind == "tempo") {
      int64_t tempo = 0;
      in >> tempo;
      track.tempos.emplace_back(tick, tempo);
    } else if (kind == "timesig") {
      int numerator = 0;
      int denominator = 0;
      in >> numerator >> denominator;
      track.timeSignatures.emplace_back(tick, numerator, denominator);
    } else if (kind == "keysig") {
      std::string key;
      in >> key;
      track.keySignatures.emplace_back(tick, key);
    } else if (kind == "meta") {
      ++track.otherMetaEvents;
    } else if (kind == "message") {
      std::vector<int> bytes;
      for (int byte = 0; in >> byte;) {
        bytes.push_back(byte);
      }
      bytes.resize(3, 0);  // a program change has one data byte; the list keeps 0 for the second
      // The status byte splits into kind and channel: tick 480 with bytes 153 38 100 becomes 568
      // ms, 0x90, 38, 100, channel 9.
      track.messages.push_back(
          {TicksToMs(tick, dump.ticksPerQuarter), static_cast<uint8_t>(bytes[0] & 0xF0),
           static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]), bytes[0] & 0x0F});
    }
  }
  return dump;
}

TEST_F(ExportProgram, MidiFileHoldsTheEventList) {
  const fs::path file = out_ / "song.mid";
  ExpectQuietSuccess(Export({file.string()}));
  const MidiDump dump = ParseMidiDump(Read("dump_midi.py", file));

  const std::vector<MidiEvent>& events = SongEvents();
  const std::set<int32_t> noteChannels = ChannelsWithNotes(events);
  EXPECT_EQ(dump.format, 1);
  EXPECT_EQ(dump.ticksPerQuarter, 480);
  // A mismatch stops the test here: the loop below steps through the tracks and noteChannels
  // together and would run past the set's end if there were more tracks.
  ASSERT_EQ(dump.tracks.size(), 1 + noteChannels.size());
  EXPECT_EQ(dump.declaredTracks, dump.tracks.size());

  const MidiTrack& conductor = dump.tracks.front();
  // 568000 microseconds is the 568 ms per quarter that TicksToMs counts with; the times compared
  // below mean something only while the two agree.
  EXPECT_EQ(conductor.tempos, (std::vector<std::pair<int64_t, int64_t>>{{0, 568000}}));
  EXPECT_EQ(conductor.timeSignatures, (std::vector<std::tuple<int64_t, int, int>>{{0, 4, 4}}));
  EXPECT_EQ(conductor.keySignatures, (std::vector<std::pair<int64_t, std::string>>{{0, "B"}}));
  EXPECT_EQ(conductor.names, std::vector<std::string>{"Velmora"});
  // Messages on channels that play no note belong in the first track, as those channels have no
  // track of their own.
  for (const MidiEvent& message : conductor.messages) {
    EXPECT_EQ(noteChannels.count(message.channel), 0u) << "channel " << message.channel;
  }

  // One track per playing channel, in channel order, named after its instrument.
  auto channel = noteChannels.begin();
  for (size_t t = 1; t < dump.tracks.size(); ++t, ++channel) {
    const MidiTrack& track = dump.tracks[t];
    EXPECT_EQ(track.names, std::vector<std::string>{ExpectedTrackName(*channel)}) << "track " << t;
    EXPECT_TRUE(track.tempos.empty() && track.timeSignatures.empty() && track.keySignatures.empty())
        << "track " << t;
    for (const MidiEvent& message : track.messages) {
      EXPECT_EQ(message.channel, *channel) << "track " << t;
    }
  }

  // Every message of the list, each channel's in list order, at its exact time.
  std::map<int32_t, std::vector<MidiEvent>> fromFile;
  std::map<int32_t, std::vector<MidiEvent>> fromList;
  size_t messageCount = 0;
  for (const MidiTrack& track : dump.tracks) {
    for (const MidiEvent& message : track.messages) {
      // Split by channel, since the file goes track by track and its overall order can differ from
      // the list's; within a channel the order is kept.
      fromFile[message.channel].push_back(message);
      ++messageCount;
    }
  }
  for (const MidiEvent& event : events) {
    fromList[event.channel].push_back(event);
  }
  EXPECT_EQ(messageCount, events.size());
  for (const MidiTrack& track : dump.tracks) {
    EXPECT_EQ(track.otherMetaEvents, 0u);
  }
  ASSERT_EQ(fromFile.size(), fromList.size());
  for (const auto& [ch, expected] : fromList) {
    // A channel absent from the file comes out as an empty vector, and the size check then stops
    // the test before anything is indexed.
    const std::vector<MidiEvent>& actual = fromFile[ch];
    ASSERT_EQ(actual.size(), expected.size()) << "channel " << ch;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(Fields(actual[i]), Fields(expected[i])) << "channel " << ch << ", message " << i;
    }
  }
}

}  // namespace
