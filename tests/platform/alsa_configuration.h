#pragma once

// An ALSA configuration read from text, for the tests of the parts that read or change one.

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

using Configuration = std::unique_ptr<snd_config_t, decltype(&snd_config_delete)>;

inline Configuration LoadConfiguration(const std::string& text) {
  snd_config_t* top = nullptr;
  snd_config_top(&top);
  snd_input_t* input = nullptr;
  snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size()));
  snd_config_load(top, input);
  snd_input_close(input);
  return Configuration(top, &snd_config_delete);
}
