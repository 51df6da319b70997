#include "export/song/midi_file.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "export/song/instruments.h"

namespace {

constexpr int64_t MS_PER_QUARTER = MICROSECONDS_PER_QUARTER / 1000;
constexpr uint32_t LARGEST_VARIABLE_LENGTH = (1u << 28) - 1;

void AppendBigEndian(std::string& out, uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

bool HasOneDataByte(uint8_t status) {
  return status == PROGRAM_CHANGE || status == CHANNEL_PRESSURE;
}

bool IsChannelMessageKind(uint8_t status) {
  return (status & STATUS_CHANNEL_BITS) == 0 && status >= NOTE_OFF && status <= PITCH_BEND;
}

// The checks that make every event expressible in the file, in the words the user is told.
Result<void> CheckEvent(const MidiEvent& event, int64_t previousMs) {
  if (event.time < previousMs) {
    return Failure{"event times run backwards at " + std::to_string(event.time) + " ms"};
  }
  if (!MsToTicks(event.time)) {
    return Failure{"event time " + std::to_string(event.time) +
                   " ms is not a whole number of ticks"};
  }
  if (event.channel < 0 || event.channel > 15) {
    return Failure{"channel " + std::to_string(event.channel) + " outside 0..15"};
  }
  if (!IsChannelMessageKind(event.status)) {
    return Failure{"unknown message status " + std::to_string(event.status)};
  }
  if (event.data1 > 127 || (!HasOneDataByte(event.status) && event.data2 > 127)) {
    return Failure{"data byte above 127"};
  }
  return Done();
}

std::string ChannelMessage(const MidiEvent& event) {
  std::string message;
  message.push_back(static_cast<char>(event.status | event.channel));
  message.push_back(static_cast<char>(event.data1));
  if (!HasOneDataByte(event.status)) {
    message.push_back(static_cast<char>(event.data2));
  }
  return message;
}

std::string MetaEvent(uint8_t type, std::string_view data) {
  std::string message = {static_cast<char>(0xFF), static_cast<char>(type)};
  message += EncodeVariableLength(static_cast<uint32_t>(data.size()));
  message += data;
  return message;
}

std::string TempoEvent() {
  std::string data;
  AppendBigEndian(data, MICROSECONDS_PER_QUARTER, 3);
  return MetaEvent(0x51, data);
}

// The beat type as the file writes it: the power of two it is.
constexpr int32_t Log2(int32_t value) {
  int32_t power = 0;
  while (value > 1) {
    value /= 2;
    ++power;
  }
  return power;
}

// The song's time signature, a metronome click every beat (24 MIDI clocks to the quarter), eight
// 32nds to the quarter.
std::string TimeSignatureEvent() {
  constexpr int32_t CLOCKS_PER_QUARTER = 24;
  return MetaEvent(
      0x58, std::string{static_cast<char>(SONG.beatsPerBar), static_cast<char>(Log2(SONG.beatType)),
                        static_cast<char>(CLOCKS_PER_QUARTER * 4 / SONG.beatType), 8});
}

// The song's key: its sharps (flats negative), then 0 for major or 1 for minor.
std::string KeySignatureEvent() {
  return MetaEvent(0x59, std::string{static_cast<char>(SONG.key.fifths),
                                     static_cast<char>(SONG.key.major ? 0 : 1)});
}

std::string TrackNameEvent(std::string_view name) {
  return MetaEvent(0x03, name);
}

// One track's events with their delta times; ticks never decrease because the list is checked.
struct TrackBuilder {
  std::string body;
  int64_t lastTick = 0;

  Result<void> Add(int64_t tick, std::string_view message) {
    const int64_t delta = tick - lastTick;
    if (delta > LARGEST_VARIABLE_LENGTH) {
      return Failure{"a gap between two events is too long for a MIDI file"};
    }
    body += EncodeVariableLength(static_cast<uint32_t>(delta));
    body += message;
    lastTick = tick;
    return Done();
  }

  Result<std::string> Finish(int64_t endTick) {
    if (Result<void> added = Add(endTick, MetaEvent(0x2F, "")); !added.ok()) {
      return added.failure();
    }
    std::string chunk = "MTrk";
    AppendBigEndian(chunk, static_cast<uint32_t>(body.size()), 4);
    return chunk + body;
  }
};

}  // namespace

std::optional<int64_t> MsToTicks(int64_t ms) {
  // Keeps ms * 480 far from overflow; such times are beyond any MidiEvent anyway.
  if (ms < 0 || ms > (int64_t{1} << 40)) {
    return std::nullopt;
  }
  const int64_t scaled = ms * MIDI_FILE_TICKS_PER_QUARTER;
  if (scaled % MS_PER_QUARTER != 0) {
    return std::nullopt;
  }
  return scaled / MS_PER_QUARTER;
}

std::string EncodeVariableLength(uint32_t value) {
  if (value > LARGEST_VARIABLE_LENGTH) {
    throw std::invalid_argument("variable-length quantity above 2^28 - 1");
  }
  std::string bytes(1, static_cast<char>(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7) {
    bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  }
  return bytes;
}

Result<std::string> BuildMidiFile(const std::vector<MidiEvent>& events) {
  int64_t previousMs = 0;
  for (const MidiEvent& event : events) {
    if (Result<void> checked = CheckEvent(event, previousMs); !checked.ok()) {
      return checked.failure();
    }
    previousMs = event.time;
  }
  const int64_t endTick = events.empty() ? 0 : *MsToTicks(events.back().time);
  const std::set<int32_t> noteChannels = SoundingChannels(events);
  const std::map<int32_t, std::string> names = ChannelInstrumentNames(events);

  // What is added at tick 0 has no gap before it: only the events' own gaps can be too long.
  TrackBuilder conductor;
  // The first track's name is the sequence's name.
  (void)conductor.Add(0, TrackNameEvent(SEQUENCE_NAME));
  (void)conductor.Add(0, TempoEvent());
  (void)conductor.Add(0, TimeSignatureEvent());
  (void)conductor.Add(0, KeySignatureEvent());
  std::map<int32_t, TrackBuilder> channelTracks;
  for (const int32_t channel : noteChannels) {
    (void)channelTracks[channel].Add(0, TrackNameEvent(names.at(channel)));
  }
  for (const MidiEvent& event : events) {
    const auto track = channelTracks.find(event.channel);
    TrackBuilder& builder = track == channelTracks.end() ? conductor : track->second;
    if (Result<void> added = builder.Add(*MsToTicks(event.time), ChannelMessage(event));
        !added.ok()) {
      return added.failure();
    }
  }

  std::string file = "MThd";
  AppendBigEndian(file, 6, 4);
  AppendBigEndian(file, 1, 2);  // format 1: simultaneous tracks
  AppendBigEndian(file, static_cast<uint32_t>(1 + channelTracks.size()), 2);
  AppendBigEndian(file, MIDI_FILE_TICKS_PER_QUARTER, 2);
  std::vector<TrackBuilder*> tracks = {&conductor};
  for (auto& [channel, builder] : channelTracks) {
    tracks.push_back(&builder);
  }
  for (TrackBuilder* track : tracks) {
    const Result<std::string> chunk = track->Finish(endTick);
    if (!chunk.ok()) {
      return chunk.failure();
    }
    file += chunk.value();
  }
  return file;
}
