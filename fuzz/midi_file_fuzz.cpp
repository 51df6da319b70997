// Any event list through the MIDI file writer. What it accepts must come back from the file,
// read by the small reader below, as the same messages at the same times, each channel's in list
// order; what it refuses it must refuse with a reason.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "export/song/midi_file.h"
#include "fuzz/fuzz_check.h"
#include "sequencer/sequencer.h"

namespace {

// A time in whole file ticks: 71 ms is 60 ticks at 568 ms per quarter note and 480 ticks to it.
constexpr int64_t MS_PER_STEP = 71;
constexpr int64_t TICKS_PER_STEP = 60;

constexpr uint8_t KINDS[] = {NOTE_OFF,       NOTE_ON,          KEY_PRESSURE, CONTROL_CHANGE,
                             PROGRAM_CHANGE, CHANNEL_PRESSURE, PITCH_BEND};

// Mostly events the file can hold, so that the writing is reached; now and then any value.
std::vector<MidiEvent> EventsFrom(FuzzedDataProvider& data) {
  std::vector<MidiEvent> events;
  int64_t time = 0;
  while (data.remaining_bytes() > 0) {
    MidiEvent event{};
    if (data.ConsumeBool()) {
      event.time = data.ConsumeIntegral<int32_t>();
    } else {
      time += MS_PER_STEP * data.ConsumeIntegralInRange<int64_t>(0, 64);
      event.time = static_cast<int32_t>(std::min<int64_t>(time, INT32_MAX));
    }
    event.status =
        data.ConsumeBool() ? data.ConsumeIntegral<uint8_t>() : data.PickValueInArray(KINDS);
    event.data1 = data.ConsumeBool() ? data.ConsumeIntegral<uint8_t>()
                                     : data.ConsumeIntegralInRange<uint8_t>(0, 127);
    event.data2 = data.ConsumeBool() ? data.ConsumeIntegral<uint8_t>()
                                     : data.ConsumeIntegralInRange<uint8_t>(0, 127);
    event.channel = data.ConsumeBool() ? data.ConsumeIntegral<int32_t>()
                                       : data.ConsumeIntegralInRange<int32_t>(0, 15);
    events.push_back(event);
  }
  return events;
}

bool HasOneDataByte(uint8_t kind) {
  return kind == PROGRAM_CHANGE || kind == CHANNEL_PRESSURE;
}

// A channel message as read back: its time in ms and its bytes. The second data byte of a
// message that has only one is not in the file, so it reads as 0.
struct Message {
  int64_t time;
  uint8_t kind;
  uint8_t data1;
  uint8_t data2;

  bool operator==(const Message&) const = default;
};

using MessagesByChannel = std::map<int32_t, std::vector<Message>>;

// Reads a Standard MIDI File strictly enough that a malformed one stops the run.
class MidiFileReader {
 public:
  explicit MidiFileReader(const std::string& file) : file_(file) {}

  MessagesByChannel Read() {
    Require(Take(4) == "MThd" && Number(4) == 6, "no header chunk");
    Require(Number(2) == 1, "not format 1");
    const uint32_t tracks = Number(2);
    Require(Number(2) == MIDI_FILE_TICKS_PER_QUARTER, "not 480 ticks to the quarter");
    MessagesByChannel messages;
    std::map<int32_t, uint32_t> trackOfChannel;
    for (uint32_t track = 0; track < tracks; ++track) {
      ReadTrack(track, messages, trackOfChannel);
    }
    Require(at_ == file_.size(), "bytes after the last track");
    return messages;
  }

 private:
  void ReadTrack(uint32_t track, MessagesByChannel& messages,
                 std::map<int32_t, uint32_t>& trackOfChannel) {
    Require(Take(4) == "MTrk", "no track chunk");
    const uint32_t length = Number(4);
    const size_t end = at_ + length;
    Require(end <= file_.size(), "a track longer than the file");
    int64_t tick = 0;
    uint8_t runningStatus = 0;
    bool ended = false;
    while (at_ < end) {
      Require(!ended, "events after the end of a track");
      tick += VariableLength();
      uint8_t status = Byte();
      if (status < 0x80) {
        Require(runningStatus != 0, "running status without a status");
        status = runningStatus;
        --at_;
      }
      if (status == 0xFF) {
        const uint8_t type = Byte();
        Take(VariableLength());
        ended = type == 0x2F;
        runningStatus = 0;
      } else if (status == 0xF0 || status == 0xF7) {
        Take(VariableLength());
        runningStatus = 0;
      } else {
        Require(status < 0xF0, "a system message in a track");
        runningStatus = status;
        const uint8_t kind = status & 0xF0;
        const int32_t channel = status & 0x0F;
        const uint8_t data1 = Byte();
        const uint8_t data2 = HasOneDataByte(kind) ? 0 : Byte();
        Require(data1 < 0x80 && data2 < 0x80, "a data byte with its high bit set");
        Require(tick * MS_PER_STEP % TICKS_PER_STEP == 0, "a tick between milliseconds");
        const auto [place, fresh] = trackOfChannel.emplace(channel, track);
        Require(place->second == track, "one channel's messages in two tracks");
        messages[channel].push_back({tick * MS_PER_STEP / TICKS_PER_STEP, kind, data1, data2});
      }
    }
    Require(at_ == end && ended, "a track without its end");
  }

  std::string Take(size_t count) {
    Require(count <= file_.size() - at_, "the file ends early");
    const std::string taken = file_.substr(at_, count);
    at_ += count;
    return taken;
  }

  uint8_t Byte() { return static_cast<uint8_t>(Take(1)[0]); }

  uint32_t Number(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value = value << 8 | Byte();
    }
    return value;
  }

  uint32_t VariableLength() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t byte = Byte();
      value = value << 7 | (byte & 0x7F);
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    FuzzFailure("a variable-length quantity of more than four bytes");
  }

  const std::string& file_;
  size_t at_ = 0;
};

MessagesByChannel Expected(const std::vector<MidiEvent>& events) {
  MessagesByChannel messages;
  for (const MidiEvent& event : events) {
    const uint8_t data2 = HasOneDataByte(event.status) ? 0 : event.data2;
    messages[event.channel].push_back({event.time, event.status, event.data1, data2});
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const std::vector<MidiEvent> events = EventsFrom(data);
  const Result<std::string> built = BuildMidiFile(events);
  if (!built.ok()) {
    Require(!built.error().empty(), "a refusal gives a reason");
    return 0;
  }
  const std::string& file = built.value();
  Require(MidiFileReader(file).Read() == Expected(events),
          "the file does not give back the messages written");
  return 0;
}
