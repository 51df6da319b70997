// The choice of the synthesizer port: automatic, and as the user names it in ALSA_OUTPUT_PORTS.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/port_choice.h"

namespace {

// --- Choosing the synthesizer port -----------------------------------------------------------

constexpr unsigned int WRITABLE = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
// Marks a port that others can read from. It is added to WRITABLE for ports that work both ways,
// and stands alone for those that must be refused.
constexpr unsigned int READABLE = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
// Passed to both choosers as the client to leave out, so only OWN_SYNTH and OWN_PORT may carry it.
constexpr int OWN_CLIENT = 130;

// Its type bits include the synthesizer one and it takes writes, so the automatic choice needs a
// further reason to refuse it.
const SequencerPort THROUGH = {
    14, 0,
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_SYNTHESIZER,
    WRITABLE | READABLE, "Midi Through Port-0"};
const SequencerPort KEYBOARD = {24, 0, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE,
                                WRITABLE | READABLE, "Keystation MIDI 1"};
// A General MIDI port, known by that type bit alone: it has neither the synth nor the synthesizer
// bit.
const SequencerPort GM_SYNTH = {
    128, 0, SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_APPLICATION,
    WRITABLE, "Synth input port"};
// Port 2 rather than 0, so that losing the port number on the way would show.
const SequencerPort SYNTH_ONLY = {129, 2, SND_SEQ_PORT_TYPE_SYNTH, WRITABLE, "FM synth"};
const SequencerPort SYNTHESIZER_ONLY = {131, 1, SND_SEQ_PORT_TYPE_SYNTHESIZER, WRITABLE,
                                        "Wavetable"};
const SequencerPort OWN_SYNTH = {OWN_CLIENT, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "ours"};
// Lacks only the right to subscribe to it for writing, which separates that check from the one for
// plain writing.
const SequencerPort NO_SUBSCRIPTION = {132, 0, SND_SEQ_PORT_TYPE_MIDI_GM, SND_SEQ_PORT_CAP_WRITE,
                                       "direct only"};
const SequencerPort READ_ONLY = {133, 0, SND_SEQ_PORT_TYPE_MIDI_GM, READABLE, "output only"};

// Each refusal row holds a single port, so a wrong answer points to one rule. The last row puts
// all the unfit ports first and then 129:2 before 128:0, which shows that the first fit in list
// order is taken.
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
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    // The assertion above has made sure that the expected address is present whenever the chosen
    // one is.
    if (chosen) {
      EXPECT_EQ(std::pair(chosen->client, chosen->port), *c.chosen);
    }
  }
}

// --- The port the user names in ALSA_OUTPUT_PORTS ---------------------------------------------

// What ALSA's parser read in each entry, and the entry's text.
using Parse = std::vector<std::pair<std::optional<std::pair<int, int>>, std::string>>;

// Brings each request into the shape of the table's rows, with an address that was not read as an
// empty optional.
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
  // Gives the empty address its full type, which the nested braces of the rows need.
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
  // "128" is read as port 0 of client 128, and "128.2" as its port 2. Entries lose the blanks
  // around them, and those with nothing left disappear. "Synth input port (4242:0)" has a colon
  // but no leading number, so it stays a text.
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.list), c.parsed) << "list: " << c.list;
  }
}

const SequencerPort FLUID = {128, 0, SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTHESIZER,
                             WRITABLE, "Synth input port (4242:0)"};
// Its name and the next one's begin with the whole of TIMIDITY_OTHER's name, which sets up the
// test of exact names against beginnings.
const SequencerPort TIMIDITY_0 = {129, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "TiMidity port 0"};
const SequencerPort TIMIDITY_1 = {129, 1, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "TiMidity port 1"};
const SequencerPort TIMIDITY_OTHER = {134, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "TiMidity port"};
// No synthesizer type: the automatic choice passes it by, but the user may name it.
const SequencerPort HARDWARE_OUT = {20, 0,
                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE,
                                    WRITABLE | READABLE, "USB MIDI Out"};
// Can only be read from, so naming it must lead to the next entry or to the automatic choice.
const SequencerPort LISTENER = {135, 0, SND_SEQ_PORT_TYPE_APPLICATION, READABLE, "monitor"};
// Writable and of a synthesizer type; its client number is the only reason to refuse it.
const SequencerPort OWN_PORT = {OWN_CLIENT, 0, SND_SEQ_PORT_TYPE_MIDI_GM, WRITABLE, "velmora out"};

// A request as ALSA's parser leaves it: an address it read, or a text it read none in.
PortRequest At(int client, int port, std::string text = "") {
  return {SequencerAddress{client, port}, std::move(text)};
}
// An entry without an address, which can find a port only by its name.
PortRequest Named(std::string text) {
  return {std::nullopt, std::move(text)};
}

TEST(ChooseOutputPortTest, TakesTheFirstNamedWritablePortThenTheAutomaticChoice) {
  // The order matters. FLUID is the first port that the automatic choice accepts, and
  // TIMIDITY_OTHER stands after the two ports whose names it begins, so a search taking the first
  // matching beginning would give 129:0 instead of 134:0.
  const std::vector<SequencerPort> ports = {THROUGH,    HARDWARE_OUT, FLUID,    TIMIDITY_0,
                                            TIMIDITY_1, LISTENER,     OWN_PORT, TIMIDITY_OTHER};
  const struct {
    const char* what;
    // Keeps "not set" apart from "set but empty", though both must end in the automatic choice.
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
  // A named port needs no synthesizer type, so even the through port can be had at 14:0. Where the
  // address is of no use, the entry's text is tried as a name: 135:0 takes no writes, but "USB
  // MIDI Out" leads to 20:0. Only when no entry yields a port does the automatic choice give
  // 128:0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<SequencerAddress> chosen = ChooseOutputPort(ports, OWN_CLIENT, c.requests);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(std::pair(chosen->client, chosen->port), c.chosen);
  }
}

// Neither port is a synthesizer, so the automatic choice has nothing to offer and a request that
// fails leaves the result empty.
TEST(ChooseOutputPortTest, WithoutASynthesizerOnlyANamedPortIsTaken) {
  const std::vector<SequencerPort> ports = {HARDWARE_OUT, LISTENER};
  EXPECT_FALSE(ChooseOutputPort(ports, OWN_CLIENT, std::nullopt).has_value());
  EXPECT_FALSE(ChooseOutputPort(ports, OWN_CLIENT, std::vector{At(135, 0, "Listener")}));
  // The text is not the name of the port at 20:0, so this shows that a usable address is enough by
  // itself.
  const std::optional<SequencerAddress> chosen =
      ChooseOutputPort(ports, OWN_CLIENT, std::vector{At(20, 0, "USB Interface")});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(std::pair(chosen->client, chosen->port), std::pair(20, 0));
}

}  // namespace
