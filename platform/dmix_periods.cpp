#include "platform/dmix_periods.h"

namespace {

bool HasSetting(snd_config_t* configuration, const std::string& key) {
  snd_config_t* found = nullptr;
  return snd_config_search(configuration, key.c_str(), &found) == 0;
}

// A card id is letters, digits and underscores; quoted, as a key, it is taken whatever it holds.
std::string Quoted(const std::string& id) {
  std::string quoted = "\"";
  for (const char c : id) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::vector<std::string> CardIds() {
  std::vector<std::string> ids;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* control = nullptr;
    if (snd_ctl_open(&control, ("hw:" + std::to_string(card)).c_str(), 0) < 0) {
      continue;
    }
    snd_ctl_card_info_t* info = nullptr;
    if (snd_ctl_card_info_malloc(&info) == 0) {
      if (snd_ctl_card_info(control, info) == 0) {
        ids.emplace_back(snd_ctl_card_info_get_id(info));
      }
      snd_ctl_card_info_free(info);
    }
    snd_ctl_close(control);
  }
  return ids;
}

}  // namespace

bool AddDmixPeriods(snd_config_t* configuration, const std::vector<std::string>& cardIds) {
  std::string text;
  for (const std::string& id : cardIds) {
    const std::string prefix = "defaults.dmix." + id + ".";
    if (HasSetting(configuration, prefix + "period_size") ||
        HasSetting(configuration, prefix + "periods") ||
        HasSetting(configuration, prefix + "period_time")) {
      continue;  // the user's own choice
    }
    text += "defaults { dmix { " + Quoted(id) + " { period_size " +
            std::to_string(DMIX_PERIOD_FRAMES) + " periods " + std::to_string(DMIX_PERIODS) +
            " } } }\n";
  }
  if (text.empty()) {
    return true;
  }
  snd_input_t* input = nullptr;
  if (snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0) {
    return false;
  }
  const int loaded = snd_config_load(configuration, input);
  snd_input_close(input);
  return loaded == 0;
}

void ShortenDmixBuffers() {
  // The global configuration is read once and kept while its files stay as they are; every
  // device opened later is looked up in it.
  if (snd_config_update() < 0 || snd_config == nullptr) {
    return;
  }
  AddDmixPeriods(snd_config, CardIds());
}
