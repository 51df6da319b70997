// The Linux platform layer's parts that need no sound hardware: unpacking short messages, the
// sequencer events and FluidSynth calls they become, the choice of port, the mapper's argument
// checks and Sleep.

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "arranger/arranger.h"
#include "platform/alsa_default.h"
#include "platform/alsa_route.h"
#include "platform/channel_set_up.h"
#include "platform/dmix_periods.h"
#include "platform/fluid_route.h"
#include "platform/port_choice.h"
#include "platform/realtime_priority.h"
#include "platform/sequencer_event.h"
#include "platform/short_message.h"
#include "platform/windows_midi.h"
#include "playback/midi_port.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

namespace {

// --- Short messages --------------------------------------------------------------------------

struct UnpackCase {
  // Shown by SCOPED_TRACE when a row fails.
  const char* what;
  // The status is the lowest byte, then come the two data bytes. 0x00642499 is status 0x99
  // (note-on, channel 9), key 0x24 = 36 and velocity 0x64 = 100.
  DWORD message;
  // The fields are kind, channel, first data byte and second data byte.
  ChannelMessage unpacked;
};

// The masking rows fix an order of steps. In 0x00803C91 the velocity byte 0x80 becomes 0 once cut
// to seven bits, and the message must then count as a note-off, so the mask has to come before the
// test for velocity 0. In 0x00E4A499 the bytes 0xA4 and 0xE4 become 0x24 and 0x64.
const UnpackCase UNPACK_CASES[] = {
    {"note-on", 0x00642499, {MessageKind::NOTE_ON, 9, 36, 100}},
    {"note-off", 0x00403C80, {MessageKind::NOTE_OFF, 0, 60, 64}},
    {"note-on with velocity 0 is a note-off", 0x00004090, {MessageKind::NOTE_OFF, 0, 64, 0}},
    {"control change", 0x007F07B5, {MessageKind::CONTROL_CHANGE, 5, 7, 127}},
    {"program change", 0x000018C3, {MessageKind::PROGRAM_CHANGE, 3, 24, 0}},
    {"a program change has no second data byte",
     0x005518CF,
     {MessageKind::PROGRAM_CHANGE, 15, 24, 0}},
    {"the top byte is ignored", 0xFF642499, {MessageKind::NOTE_ON, 9, 36, 100}},
    {"data bytes keep seven bits", 0x00E4A499, {MessageKind::NOTE_ON, 9, 0x24, 0x64}},
    {"seven-bit velocity 0 after masking", 0x00803C91, {MessageKind::NOTE_OFF, 1, 60, 0}},
    {"pitch bend is not passed on", 0x004000E0, {MessageKind::OTHER, 0, 0, 0x40}},
    {"aftertouch is not passed on", 0x00103CA2, {MessageKind::OTHER, 2, 60, 0x10}},
    {"a data byte alone is not a message", 0x0000403C, {MessageKind::OTHER, 0x0C, 0x40, 0}},
    {"system messages are not passed on", 0x000000F8, {MessageKind::OTHER, 8, 0, 0}},
};

// Goes through the table field by field, so a failure names the row and the field that differ.
TEST(UnpackShortMessageTest, SplitsStatusChannelAndDataBytes) {
  for (const UnpackCase& c : UNPACK_CASES) {
    SCOPED_TRACE(c.what);
    const ChannelMessage unpacked = UnpackShortMessage(c.message);
    // The kinds are compared as ints so that a failure prints plain numbers.
    EXPECT_EQ(static_cast<int>(unpacked.kind), static_cast<int>(c.unpacked.kind));
    EXPECT_EQ(unpacked.channel, c.unpacked.channel);
    EXPECT_EQ(unpacked.data1, c.unpacked.data1);
    // The second data byte of an OTHER message is listed in the table but not held to it. For a
    // program change it is checked, and must be 0 even where the message carried 0x55.
    if (c.unpacked.kind != MessageKind::OTHER) {
      EXPECT_EQ(unpacked.data2, c.unpacked.data2);
    }
  }
}

// --- Sequencer events ------------------------------------------------------------------------

TEST(ToSequencerEventTest, MakesTheMatchingEventFromOurPortToItsSubscribersWithoutAQueue) {
  // The rows cover the four kinds that become events. The kind OTHER has its own test below.
  const struct {
    ChannelMessage message;
    snd_seq_event_type_t type;
  } cases[] = {
      {{MessageKind::NOTE_ON, 9, 36, 100}, SND_SEQ_EVENT_NOTEON},
      {{MessageKind::NOTE_OFF, 4, 72, 0}, SND_SEQ_EVENT_NOTEOFF},
      {{MessageKind::CONTROL_CHANGE, 5, 7, 127}, SND_SEQ_EVENT_CONTROLLER},
      {{MessageKind::PROGRAM_CHANGE, 3, 24, 0}, SND_SEQ_EVENT_PGMCHANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The port number 3 is arbitrary but not 0, so an event whose source port was left at zero
    // would fail.
    const std::optional<snd_seq_event_t> event = ToSequencerEvent(c.message, 3);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->type, c.type);
    EXPECT_EQ(event->source.port, 3);
    // Addressed to the subscribers, the event reaches whatever port is connected to ours, so no
    // synthesizer's address has to be put in it.
    EXPECT_EQ(event->dest.client, SND_SEQ_ADDRESS_SUBSCRIBERS);
    // A direct event is delivered at once; the sequencer does no scheduling of its own.
    EXPECT_EQ(event->queue, SND_SEQ_QUEUE_DIRECT);
    // The event's data is a union, so only the member that belongs to the event type may be read:
    // note for the two note events, control for the other two.
    if (c.type == SND_SEQ_EVENT_NOTEON || c.type == SND_SEQ_EVENT_NOTEOFF) {
      EXPECT_EQ(event->data.note.channel, c.message.channel);
      EXPECT_EQ(event->data.note.note, c.message.data1);
      EXPECT_EQ(event->data.note.velocity, c.message.data2);
    } else {
      EXPECT_EQ(event->data.control.channel, c.message.channel);
      // ALSA carries the program number in value and leaves param unused. Program 24 gives param 0
      // and value 24, while controller 7 at 127 gives param 7 and value 127.
      const bool program = c.type == SND_SEQ_EVENT_PGMCHANGE;
      EXPECT_EQ(event->data.control.param, program ? 0u : c.message.data1);
      EXPECT_EQ(event->data.control.value, program ? c.message.data1 : c.message.data2);
    }
  }
}

// The empty result tells the caller that there is nothing to send.
TEST(ToSequencerEventTest, PassesOnNothingElse) {
  EXPECT_FALSE(ToSequencerEvent({MessageKind::OTHER, 0, 0, 64}, 0).has_value());
}

// --- Choosing the synthesizer port -----------------------------------------------------------

constexpr unsigned int WRITABLE = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
// What a port needs for others to read from it and subscribe to its output. It does not make a
// port one to play on.
constexpr unsigned int READABLE = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
// The client number that stands for this program in the port tests. No other port below may use
// it, or it would be passed over as our own.
constexpr int OWN_CLIENT = 130;

// Has the synthesizer type bit and can be written to, so type and capabilities alone would let it
// through. The automatic choice must still leave it out.
const SequencerPort THROUGH = {
    14, 0,
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_SYNTHESIZER,
    WRITABLE | READABLE, "Midi Through Port-0"};
// Can be written to, as GM_SYNTH can, but has none of the synthesizer type bits.
const SequencerPort KEYBOARD = {24, 0, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE,
                                WRITABLE | READABLE, "Keystation MIDI 1"};
const SequencerPort GM_SYNTH = {
    128, 0, SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_APPLICATION,
    WRITABLE, "Synth input port"};
// The port number is 2, so a choice that reported port 0 for every client would be caught.
const SequencerPort SYNTH_ONLY = {129, 2, SND_SEQ_PORT_TYPE_SYNTH, WRITABLE, "FM synth"};
const SequencerPort SYNTHESIZER_ONLY = {131, 1, SND_SEQ_PORT_TYPE_SYNTHESIZER, WRITABLE,
                                        "Wavetable"};
// Fits in every way but its client number, so only the check for our own client can rule it out.
const SequencerPort OWN_SYNTH = {OWN_CLIENT, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "ours"};
// Takes events sent straight to it but no subscriptions. Since our events go to subscribers, it
// could never be connected to hear them.
const SequencerPort NO_SUBSCRIPTION = {132, 0, SND_SEQ_PORT_TYPE_MIDI_GM, SND_SEQ_PORT_CAP_WRITE,
                                       "direct only"};
// The type fits; only the missing write capabilities rule it out.
const SequencerPort READ_ONLY = {133, 0, SND_SEQ_PORT_TYPE_MIDI_GM, READABLE, "output only"};

// The refusal rows hold one port each, so each shows one reason to pass a port by. In the last row
// 129:2 stands before 128:0 and wins: the order of the list decides, not the client number or the
// General MIDI type.
TEST(ChooseSynthPortTest, TakesTheFirstWritableSynthesizerPortOfAnotherClient) {
  const struct {
    const char* what;
    std::vector<SequencerPort> ports;
    std::optional<std::pair<int, int>> chosen;
  } cases[] = {
      {"no ports", {}, std::nullopt},
      {"a through port is never taken", {THROUGH}, std::nullopt},
      {"a controller keyboard is not a synthesizer", {KEYBOARD}, std::nullopt},
      {"not our own client", {OWN_SYNTH}, std::nullopt},
      {"it must take subscriptions", {NO_SUBSCRIPTION}, std::nullopt},
      {"it must take writes", {READ_ONLY}, std::nullopt},
      {"a General MIDI port", {GM_SYNTH}, std::pair{128, 0}},
      {"a synth port", {SYNTH_ONLY}, std::pair{129, 2}},
      {"a synthesizer port", {SYNTHESIZER_ONLY}, std::pair{131, 1}},
      {"the first that fits, past the others",
       {THROUGH, KEYBOARD, OWN_SYNTH, NO_SUBSCRIPTION, READ_ONLY, SYNTH_ONLY, GM_SYNTH},
       std::pair{129, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<SequencerAddress> chosen = ChooseSynthPort(c.ports, OWN_CLIENT);
    // Stops here when only one side has a value, so the comparison below never reads an empty
    // optional.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(std::pair(chosen->client, chosen->port), *c.chosen);
    }
  }
}

// --- The port the user names in ALSA_OUTPUT_PORTS ---------------------------------------------

// What ALSA's parser read in each entry, and the entry's text.
using Parse = std::vector<std::pair<std::optional<std::pair<int, int>>, std::string>>;

// Flattens the requests into nested pairs, which can be compared with == against the table. The
// null sequencer means that no port names can be looked up.
Parse Parsed(std::string_view list) {
  Parse parsed;
  for (const PortRequest& request : ParsePortList(nullptr, list)) {
    parsed.emplace_back(
        request.address ? std::optional(std::pair(request.address->client, request.address->port))
                        : std::nullopt,
        request.text);
  }
  return parsed;
}

// Without a sequencer to look names up on, ALSA reads only numbers; names are read on the real
// sequencer in the test machine.
TEST(ParsePortListTest, ReadsTheEntriesSeparatedByCommasWithAlsasParser) {
  // A typed empty address, so that the rows below can be written with plain braces.
  const std::optional<std::pair<int, int>> none;
  const struct {
    const char* list;
    Parse parsed;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"128:0", {{std::pair{128, 0}, "128:0"}}},
      {"128.2", {{std::pair{128, 2}, "128.2"}}},
      {"128", {{std::pair{128, 0}, "128"}}},
      {" 129:0 , TiMidity ", {{std::pair{129, 0}, "129:0"}, {none, "TiMidity"}}},
      {"Synth input port (4242:0)", {{none, "Synth input port (4242:0)"}}},
      {"Port:-1", {{none, "Port:-1"}}},
  };
  // Blanks around an entry are cut off and empty entries dropped, so " , ," gives no requests at
  // all. "128" alone means port 0, and a dot separates client and port as well as a colon does.
  // Text that gives no address is kept whole, colon and brackets included, so that it can be
  // matched as a port name later.
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.list), c.parsed) << "list: " << c.list;
  }
}

// The name holds a colon, which also separates client and port in an address, so it checks that
// such a name is still found as a name.
const SequencerPort FLUID = {128, 0, SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTHESIZER,
                             WRITABLE, "Synth input port (4242:0)"};
const SequencerPort TIMIDITY_0 = {129, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "TiMidity port 0"};
const SequencerPort TIMIDITY_1 = {129, 1, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "TiMidity port 1"};
// This name is also the start of the two before it. It stands last in the list of ports, so it can
// only be found if exact names are looked for in the whole list before beginnings are.
const SequencerPort TIMIDITY_OTHER = {134, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "TiMidity port"};
// No synthesizer type: the automatic choice passes it by, but the user may name it.
const SequencerPort HARDWARE_OUT = {20, 0,
                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE,
                                    WRITABLE | READABLE, "USB MIDI Out"};
// Offers only reading, so it must be refused even when the user names its address.
const SequencerPort LISTENER = {135, 0, SND_SEQ_PORT_TYPE_APPLICATION, READABLE, "monitor"};
const SequencerPort OWN_PORT = {OWN_CLIENT, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "velmora out"};

// A request as ALSA's parser leaves it: an address it read, or a text it read none in.
PortRequest At(int client, int port, std::string text = "") {
  return {SequencerAddress{client, port}, std::move(text)};
}
// Stands for an entry in which no address was read, so only the text can find a port.
PortRequest Named(std::string text) {
  return {std::nullopt, std::move(text)};
}

TEST(ChooseOutputPortTest, TakesTheFirstNamedWritablePortThenTheAutomaticChoice) {
  // The through port and the hardware port come before the first synthesizer, so the automatic
  // choice has to pass both to reach 128:0.
  const std::vector<SequencerPort> ports = {THROUGH,    HARDWARE_OUT, FLUID,    TIMIDITY_0,
                                            TIMIDITY_1, LISTENER,     OWN_PORT, TIMIDITY_OTHER};
  const struct {
    const char* what;
    // No value means the user set nothing, an empty list that nothing usable was in it. Both lead
    // to the automatic choice.
    std::optional<std::vector<PortRequest>> requests;
    std::pair<int, int> chosen;
  } cases[] = {
      {"not set: the first synthesizer", std::nullopt, {128, 0}},
      {"empty: the first synthesizer", std::vector<PortRequest>{}, {128, 0}},
      {"an address", std::vector{At(129, 1)}, {129, 1}},
      {"a through port, when named", std::vector{At(14, 0, "Midi Through")}, {14, 0}},
      {"a port without a synthesizer type, when named", std::vector{At(20, 0)}, {20, 0}},
      {"a port name", std::vector{Named("TiMidity port 1")}, {129, 1}},
      {"the start of a port name", std::vector{Named("USB MIDI")}, {20, 0}},
      {"an exact port name wins over the start of another",
       std::vector{Named("TiMidity port")},
       {134, 0}},
      {"a port name carrying a colon", std::vector{Named("Synth input port (4242:0)")}, {128, 0}},
      {"a port name where the address is no port to play on",
       std::vector{At(135, 0, "USB MIDI Out")},
       {20, 0}},
      {"the first entry that matches",
       std::vector{Named("nothing here"), At(OWN_CLIENT, 0), At(135, 0), At(129, 1), At(128, 0)},
       {129, 1}},
      {"a port that does not exist falls back", std::vector{At(129, 7, "129:7")}, {128, 0}},
      {"a port that takes no writes falls back", std::vector{At(135, 0, "Listener")}, {128, 0}},
      {"our own port falls back", std::vector{At(OWN_CLIENT, 0, "velmora")}, {128, 0}},
      {"a name that matches nothing falls back", std::vector{Named("Qsynth")}, {128, 0}},
  };
  // For each entry the address is tried, then the text as a port name, before the next entry has
  // its turn. At(135, 0, "USB MIDI Out") finds a port that takes no writes, so its text counts and
  // gives 20:0. In the row with five entries, the unknown name, our own port and the unwritable
  // port are passed over, and 129:1 wins because it stands before 128:0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<SequencerAddress> chosen = ChooseOutputPort(ports, OWN_CLIENT, c.requests);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(std::pair(chosen->client, chosen->port), c.chosen);
  }
}

// With no synthesizer in the list there is nothing to fall back on, so the result can be empty,
// unlike in the test above.
TEST(ChooseOutputPortTest, WithoutASynthesizerOnlyANamedPortIsTaken) {
  const std::vector<SequencerPort> ports = {HARDWARE_OUT, LISTENER};
  EXPECT_FALSE(ChooseOutputPort(ports, OWN_CLIENT, std::nullopt).has_value());
  // The address is not writable and "Listener" is not the start of any port's name, so the request
  // fails both ways.
  EXPECT_FALSE(ChooseOutputPort(ports, OWN_CLIENT, std::vector{At(135, 0, "Listener")}));
  const std::optional<SequencerAddress> chosen =
      ChooseOutputPort(ports, OWN_CLIENT, std::vector{At(20, 0, "USB Interface")});
  // The text "USB Interface" matches no port name here; the address 20:0 alone finds the port.
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(std::pair(chosen->client, chosen->port), std::pair(20, 0));
}

// --- Coming back to a synthesizer that restarted --------------------------------------------

TEST(MayBringASynthesizerTest, OnlyAClientOrPortThatStartsOrChanges) {
  // Something that appears or changes may offer a port that was not usable before. Leaving and
  // subscription events offer no new port, and a note is no announcement at all.
  const struct {
    int type;
    bool mayBring;
  } cases[] = {
      {SND_SEQ_EVENT_CLIENT_START, true},     {SND_SEQ_EVENT_CLIENT_CHANGE, true},
      {SND_SEQ_EVENT_PORT_START, true},       {SND_SEQ_EVENT_PORT_CHANGE, true},
      {SND_SEQ_EVENT_CLIENT_EXIT, false},     {SND_SEQ_EVENT_PORT_EXIT, false},
      {SND_SEQ_EVENT_PORT_SUBSCRIBED, false}, {SND_SEQ_EVENT_PORT_UNSUBSCRIBED, false},
      {SND_SEQ_EVENT_NOTEON, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayBringASynthesizer(c.type), c.mayBring) << "event type " << c.type;
  }
}

// Controller 7 is the channel volume, the one controller that the set-up keeps.
ChannelMessage Volume(uint8_t channel, uint8_t value) {
  return {MessageKind::CONTROL_CHANGE, channel, 7, value};
}
// The second data byte is 0, as UnpackShortMessage leaves it for a program change.
ChannelMessage Program(uint8_t channel, uint8_t program) {
  return {MessageKind::PROGRAM_CHANGE, channel, program, 0};
}

// Turns messages into tuples, which have == and which GoogleTest can print when two lists differ.
std::vector<std::tuple<int, int, int, int>> Fields(const std::vector<ChannelMessage>& messages) {
  std::vector<std::tuple<int, int, int, int>> fields;
  for (const ChannelMessage& m : messages) {
    fields.emplace_back(static_cast<int>(m.kind), m.channel, m.data1, m.data2);
  }
  return fields;
}

// The set-up comes back sorted, not in the order it was sent: first the volumes by channel, then
// the programs by channel. Program 0 on channel 9 must come back too, so 0 cannot stand for "no
// program sent".
TEST(ChannelSetUpTest, AFreshSynthesizerGetsTheLatestVolumesThenPrograms) {
  const struct {
    const char* what;
    std::vector<ChannelMessage> sent;
    std::vector<ChannelMessage> setUp;
  } cases[] = {
      {"nothing sent, nothing to set up", {}, {}},
      {"notes and other controllers are not set-up",
       {{MessageKind::NOTE_ON, 0, 60, 100},
        {MessageKind::NOTE_OFF, 0, 60, 0},
        {MessageKind::CONTROL_CHANGE, 0, 10, 64},
        {MessageKind::CONTROL_CHANGE, 0, 123, 0}},
       {}},
      {"volumes channel by channel, then programs",
       {Program(9, 0), Volume(4, 127), Program(2, 33), Volume(0, 127)},
       {Volume(0, 127), Volume(4, 127), Program(2, 33), Program(9, 0)}},
      {"the last value of each counts",
       {Volume(1, 127), Program(1, 48), Volume(1, 90), Program(1, 49)},
       {Volume(1, 90), Program(1, 49)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new set-up for each row, so nothing noted for one row shows up in the next.
    ChannelSetUp setUp;
    for (const ChannelMessage& message : c.sent) {
      NoteSetUp(setUp, message);
    }
    EXPECT_EQ(Fields(SetUpMessages(setUp)), Fields(c.setUp));
  }
}

TEST(ChannelSetUpTest, TheSongsOwnSetUpComesBackWhole) {
  // What the player sends of the song before its first wait, through the short messages.
  const Song song = BuildFullOrchestra();
  ChannelSetUp setUp;
  // All the song's events go in, not just its opening ones. Notes and other controllers leave no
  // mark, and a later volume or program would replace the first, so the expected list holds only
  // while the song changes neither midway.
  for (const MidiEvent& event : BuildEvents(song)) {
    NoteSetUp(setUp, UnpackShortMessage(PackShortMessage(event)));
  }
  std::vector<ChannelMessage> expected;
  // Every one of the sixteen channels is expected at full volume, even those for which the song
  // sets no program.
  for (uint8_t channel = 0; channel < 16; ++channel) {
    expected.push_back(Volume(channel, 127));
  }
  // The programs are expected in the order in which song.programs yields them, which has to be by
  // rising channel to match the set-up.
  for (const auto& [channel, program] : song.programs) {
    expected.push_back(Program(static_cast<uint8_t>(channel), static_cast<uint8_t>(program)));
  }
  EXPECT_EQ(Fields(SetUpMessages(setUp)), Fields(expected));
}

// --- Short buffers on dmix ------------------------------------------------------------------

using Configuration = std::unique_ptr<snd_config_t, decltype(&snd_config_delete)>;

// Parses configuration text from memory into a tree of its own, so the tests do not depend on the
// machine's ALSA files. The caller owns the tree, and snd_config_delete frees it when the pointer
// goes out of scope.
Configuration LoadConfiguration(const std::string& text) {
  snd_config_t* top = nullptr;
  snd_config_top(&top);
  snd_input_t* input = nullptr;
  snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size()));
  snd_config_load(top, input);
  snd_input_close(input);
  return Configuration(top, &snd_config_delete);
}

// A setting as dmix's own definition reads it: by reference, with its default when unset.
long Referred(snd_config_t* top, const std::string& name, long fallback) {
  const std::string text =
      "value { @func refer name \"" + name + "\" default " + std::to_string(fallback) + " }";
  // This small tree holds only the reference; the settings it refers to are in top.
  Configuration reference = LoadConfiguration(text);
  // Points into the tree that reference owns, so it is not freed separately and must not outlive
  // it.
  snd_config_t* value = nullptr;
  EXPECT_EQ(snd_config_search(reference.get(), "value", &value), 0);
  // Evaluation runs the refer function with top as the root for the lookup, and replaces the node
  // in place with the setting found or the default.
  EXPECT_EQ(snd_config_evaluate(value, top, nullptr, nullptr), 0) << name;
  long number = -1;
  EXPECT_EQ(snd_config_get_integer(value, &number), 0) << name;
  return number;
}

// One value of the user's is enough for a card to be left alone entirely. Mine has only a period
// size and Timed only a period time, and neither may be given anything more. At 48 kHz the 50 ms
// bound allows a buffer of 2400 frames.
TEST(AddDmixPeriodsTest, EveryCardWithoutTheUsersOwnValuesGetsShortPeriods) {
  // Two cards the user has set up and one other setting of theirs.
  Configuration top = LoadConfiguration(
      "defaults.dmix.Mine.period_size 512\n"
      "defaults.dmix.Timed.period_time 10000\n"
      "defaults.pcm.card 0\n");
  ASSERT_TRUE(AddDmixPeriods(top.get(), {"Loopback", "PCH", "Mine", "Timed"}));
  // The fallback is what the lookup returns for an unset name. Where a row expects its own
  // fallback, as for Mine's periods (16 and 16), it shows that nothing was added.
  const struct {
    const char* name;
    long fallback;
    long value;
  } cases[] = {
      {"defaults.dmix.Loopback.period_size", 1024, DMIX_PERIOD_FRAMES},
      {"defaults.dmix.Loopback.periods", 16, DMIX_PERIODS},
      {"defaults.dmix.PCH.period_size", 1024, DMIX_PERIOD_FRAMES},
      {"defaults.dmix.PCH.periods", 16, DMIX_PERIODS},
      {"defaults.dmix.Mine.period_size", 1024, 512},
      {"defaults.dmix.Mine.periods", 16, 16},
      {"defaults.dmix.Timed.period_time", -1, 10000},
      {"defaults.dmix.Timed.period_size", 1024, 1024},
      {"defaults.pcm.card", -1, 0},
  };
  // Reads through Referred rather than searching the tree, so the added values are also shown to
  // be found the way a reference finds them.
  for (const auto& c : cases) {
    EXPECT_EQ(Referred(top.get(), c.name, c.fallback), c.value) << c.name;
  }
  // At 48 kHz, dmix's rate, the whole buffer is within 50 ms.
  EXPECT_LE(DMIX_PERIOD_FRAMES * DMIX_PERIODS * 1000 / 48000, 50);
}

// --- Which driver a desktop gets ------------------------------------------------------------

TEST(DefaultPcmTypeTest, ReadsTheTypeOfTheDefaultDeviceThroughAliases) {
  // In the alias row pcm.default is a string that names another device, so its type is found only
  // by following the name to pcm.pipewire. In the plug row the outermost type counts, not that of
  // the dmix slave below it. Without a default device the answer is an empty string, not an error.
  const struct {
    const char* what;
    const char* configuration;
    const char* type;
  } cases[] = {
      {"PipeWire's plugin, as its ALSA package sets it",
       "pcm.!default { type pipewire playback_node \"-1\" capture_node \"-1\" }", "pipewire"},
      {"PulseAudio's plugin", "pcm.!default { type pulse hint.description \"x\" }", "pulse"},
      {"an alias of a named device", "pcm.pipewire { type pipewire }\npcm.default \"pipewire\"",
       "pipewire"},
      {"plain ALSA over a card", "pcm.!default { type plug slave.pcm \"dmix\" }", "plug"},
      {"no default device", "pcm.other { type null }", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is loaded as a whole configuration of its own, so no default device from the system
    // or from an earlier row can answer.
    Configuration top = LoadConfiguration(c.configuration);
    EXPECT_EQ(DefaultPcmType(top.get()), c.type);
  }
}

// --- FluidSynth calls, on a real synthesizer with no audio output ----------------------------

class PlayOnSynthTest : public ::testing::Test {
 protected:
  // An ASSERT leaves only this function, and GoogleTest then skips the test body. TearDown still
  // runs, with whatever had been made by then.
  void SetUp() override {
    const std::optional<std::string> soundFont = FindGeneralMidiSoundFont();
    ASSERT_TRUE(soundFont.has_value()) << "scripts/install-deps installs a General MIDI SoundFont";
    settings_ = new_fluid_settings();
    synth_ = new_fluid_synth(settings_);
    ASSERT_NE(synth_, nullptr);
    // The last argument, 1, makes FluidSynth assign the channels' presets anew, so that they come
    // from the font just loaded.
    ASSERT_NE(fluid_synth_sfload(synth_, soundFont->c_str(), 1), FLUID_FAILED);
  }
  void TearDown() override {
    // Null when SetUp stopped before making the synthesizer.
    if (synth_) {
      delete_fluid_synth(synth_);
    }
    // Deleted after the synthesizer, which keeps using its settings until it is gone.
    delete_fluid_settings(settings_);
  }

  // Takes the same two steps for every message, unpack and then play, so the tests can be written
  // with packed messages.
  void Play(DWORD message) { PlayOnSynth(synth_, UnpackShortMessage(message)); }

  // Counts voices rather than notes: one key may start several, for example for a stereo sample,
  // so callers ask for more than zero, not for exactly one.
  int SoundingVoices(int channel, int key) {
    fluid_voice_t* voices[256] = {};
    fluid_synth_get_voicelist(synth_, voices, 256, -1);
    int count = 0;
    for (fluid_voice_t* voice : voices) {
      // Null slots are skipped first. A voice that has had its note-off no longer counts as on,
      // even if its release has not faded out, so the count drops at once without any audio being
      // rendered.
      if (voice != nullptr && fluid_voice_is_on(voice) &&
          fluid_voice_get_channel(voice) == channel && fluid_voice_get_key(voice) == key) {
        ++count;
      }
    }
    return count;
  }

  // Both start as null, so TearDown can tell how far SetUp came.
  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;
};

TEST_F(PlayOnSynthTest, ControlAndProgramChangesSetTheChannel) {
  Play(0x005007B3);  // channel volume 80 on channel 3
  Play(0x000018C3);  // program 24 on channel 3
  int value = -1;
  // Controller 7 on channel 3 is asked for; 0x50 in the message is 80.
  ASSERT_EQ(fluid_synth_get_cc(synth_, 3, 7, &value), FLUID_OK);
  EXPECT_EQ(value, 80);
  int font = -1, bank = -1, preset = -1;
  // FluidSynth reports font, bank and preset together. Only the preset is checked, as the other
  // two depend on the SoundFont.
  ASSERT_EQ(fluid_synth_get_program(synth_, 3, &font, &bank, &preset), FLUID_OK);
  EXPECT_EQ(preset, 24);
}

TEST_F(PlayOnSynthTest, NoteOnSoundsAndNoteOffOrVelocityZeroReleases) {
  const struct {
    const char* what;
    DWORD release;
  } releases[] = {{"note-off", 0x00003C80}, {"note-on with velocity 0", 0x00003C90}};
  // Both rounds use the same synthesizer. The second can start from silence only because the first
  // has checked that its release left no voice on.
  for (const auto& c : releases) {
    SCOPED_TRACE(c.what);
    // Key 0x3C = 60 at velocity 0x64 = 100 on channel 0.
    Play(0x00643C90);
    EXPECT_GT(SoundingVoices(0, 60), 0);
    Play(c.release);
    EXPECT_EQ(SoundingVoices(0, 60), 0);
  }
}

TEST_F(PlayOnSynthTest, OtherMessagesChangeNothing) {
  Play(0x007F00E0);  // pitch bend on channel 0
  int bend = -1;
  ASSERT_EQ(fluid_synth_get_pitch_bend(synth_, 0, &bend), FLUID_OK);
  // The bend stays at its centre, 0x2000. Had the message been played, its data bytes 0x00 and
  // 0x7F would have made 127 * 128 = 16256.
  EXPECT_EQ(bend, 8192);
}

// --- The mapper's checks, before any route is tried ------------------------------------------

TEST(MidiMapperTest, OpensOnlyTheMapperWithoutACallback) {
  // Each row spoils one argument and leaves the others valid, so the error code shows which check
  // refused it.
  const struct {
    const char* what;
    bool giveHandle;
    UINT device;
    DWORD flags;
    MMRESULT result;
  } cases[] = {
      {"no place for the handle", false, MIDI_MAPPER, CALLBACK_NULL, MMSYSERR_INVALPARAM},
      {"a numbered device", true, 0, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
      {"another numbered device", true, 3, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
      {"a callback function", true, MIDI_MAPPER, 0x00030000, MMSYSERR_INVALFLAG},
      {"a callback window", true, MIDI_MAPPER, 0x00010000, MMSYSERR_INVALFLAG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HMIDIOUT handle = nullptr;
    // The row without a place for the handle passes a null pointer; the others pass the address of
    // the local handle.
    EXPECT_EQ(midiOutOpen(c.giveHandle ? &handle : nullptr, c.device, 0, 0, c.flags), c.result);
    // A refused open must not write a handle that the caller could take for an open one.
    EXPECT_EQ(handle, nullptr);
  }
}

// Sending, resetting and closing each have to check the handle for themselves, before they use it.
TEST(MidiMapperTest, RefusesANullHandle) {
  EXPECT_EQ(midiOutShortMsg(nullptr, 0x00643C90), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutReset(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutClose(nullptr), MMSYSERR_INVALHANDLE);
}

// --- Sleep -----------------------------------------------------------------------------------

volatile sig_atomic_t alarmsCaught = 0;
// Runs inside a signal handler, so it touches nothing but a volatile sig_atomic_t. The sum is
// written out because C++20 deprecates ++ on a volatile variable.
void CountAlarm(int) {
  alarmsCaught = alarmsCaught + 1;
}

// A system sleep cut short by a signal returns early, so Sleep has to go on with the time that is
// left. Without that it would end at the first alarm, after about 20 ms instead of 150.
TEST(SleepTest, SleepsTheWholeTimeEvenWhenSignalsInterruptIt) {
  struct sigaction action {};
  action.sa_handler = &CountAlarm;  // no SA_RESTART: the signal interrupts the sleep
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // The first pair is the interval and the second the first delay, in seconds and microseconds. At
  // 20 ms apart, about seven alarms fall within the sleep.
  const itimerval every20ms{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

  // Set back once the timer runs, so that alarms from before the measurement do not count.
  alarmsCaught = 0;
  // The steady clock is not moved by changes to the system time, so the difference is true elapsed
  // time.
  const auto start = std::chrono::steady_clock::now();
  Sleep(150);
  const auto slept = std::chrono::steady_clock::now() - start;

  // An all-zero timer value disarms the timer. This comes before the old handler is put back,
  // because an alarm meeting the default action would end the process.
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(alarmsCaught, 0) << "the sleep was interrupted";
  // Only the lower bound is checked, since a busy machine may wake the thread later.
  EXPECT_GE(slept, std::chrono::milliseconds(150));
}

}  // namespace

// Whether this process may put a thread at the lowest real-time priority, asked on a thread of
// its own.
bool RealTimePermitted() {
  bool permitted = false;
  // On Linux, pid 0 means the calling thread, so a success raises only this short-lived thread.
  std::thread([&] {
    sched_param lowest{};
    // 1 is the lowest priority that SCHED_FIFO takes on Linux.
    lowest.sched_priority = 1;
    permitted = sched_setscheduler(0, SCHED_FIFO, &lowest) == 0;
  }).join();
  // The join comes first, so the thread has finished writing the result before it is read.
  return permitted;
}

// Where the system permits it (root, or a real-time limit), the thread runs first-in first-out at
// a real-time priority, and a thread it starts afterwards (as the audio library's are) inherits
// it. Where not, it stays as it was, and nothing fails. On threads of their own, so that the
// test's thread keeps its priority.
TEST(RaiseToRealTimePriorityTest, RaisesTheThreadAndWhatItStartsWherePermitted) {
  // -1 is no scheduling policy, so a value that was never filled in cannot pass for one.
  int policy = -1;
  int inherited = -1;
  std::thread([&] {
    RaiseToRealTimePriority();
    policy = sched_getscheduler(0);
    // Started after the raise, since a new thread takes over the policy its creator has at that
    // moment. The join keeps inherited from being read too early.
    std::thread([&] { inherited = sched_getscheduler(0); }).join();
  }).join();
  // SCHED_OTHER is the ordinary policy, so the case without permission takes for granted that the
  // test's own thread runs under it.
  const int expected = RealTimePermitted() ? SCHED_FIFO : SCHED_OTHER;
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(inherited, expected);
}
