// Short periods for dmix, in ALSA's configuration.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/dmix_periods.h"
#include "tests/platform/alsa_configuration.h"

namespace {

// A setting as dmix's own definition reads it: by reference, with its default when unset.
long Referred(snd_config_t* top, const std::string& name, long fallback) {
  const std::string text =
      "value { @func refer name \"" + name + "\" default " + std::to_string(fallback) + " }";
  Configuration reference = LoadConfiguration(text);
  snd_config_t* value = nullptr;
  EXPECT_EQ(snd_config_search(reference.get(), "value", &value), 0);
  EXPECT_EQ(snd_config_evaluate(value, top, nullptr, nullptr), 0) << name;
  long number = -1;
  EXPECT_EQ(snd_config_get_integer(value, &number), 0) << name;
  return number;
}

TEST(AddDmixPeriodsTest, EveryCardWithoutTheUsersOwnValuesGetsShortPeriods) {
  // Two cards the user has set up and one other setting of theirs.
  Configuration top = LoadConfiguration(
      "defaults.dmix.Mine.period_size 512\n"
      "defaults.dmix.Timed.period_time 10000\n"
      "defaults.pcm.card 0\n");
  ASSERT_TRUE(AddDmixPeriods(top.get(), {"Loopback", "PCH", "Mine", "Timed"}));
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
  for (const auto& c : cases) {
    EXPECT_EQ(Referred(top.get(), c.name, c.fallback), c.value) << c.name;
  }
  // At 48 kHz, dmix's rate, the whole buffer is within 50 ms.
  EXPECT_LE(DMIX_PERIOD_FRAMES * DMIX_PERIODS * 1000 / 48000, 50);
}

}  // namespace
