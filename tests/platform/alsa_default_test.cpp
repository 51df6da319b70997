// The type of ALSA's default device, as a desktop's configuration defines it.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "platform/alsa_default.h"
#include "tests/platform/alsa_configuration.h"

namespace {

// A default that is only a name is followed to the device of that name. For a plug over dmix the
// outer type counts, not the slave's, and without a default the type is an empty string.
TEST(DefaultPcmTypeTest, ReadsTheTypeOfTheDefaultDeviceThroughAliases) {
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
    // Each row loads its own tree, freed at the end of the pass, so no definition reaches the next
    // row.
    Configuration top = LoadConfiguration(c.configuration);
    EXPECT_EQ(DefaultPcmType(top.get()), c.type);
  }
}

}  // namespace
