/*
 * Reads the default PCM's type from an ALSA configuration tree; a failed lookup gives an empty
 * string, which never equals "pipewire".
 */
#include "platform/alsa_default.h"

std::string DefaultPcmType(snd_config_t* configuration) {
  snd_config_t* definition = nullptr;
  // The definition expanded, through any name it is an alias of.
  if (snd_config_search_definition(configuration, "pcm", "default", &definition) < 0) {
    return {};
  }
  std::string type;
  snd_config_t* typeNode = nullptr;
  const char* value = nullptr;
  if (snd_config_search(definition, "type", &typeNode) == 0 &&
      snd_config_get_string(typeNode, &value) == 0 && value != nullptr) {
    type = value;
  }
  // The search returned a copy we own; `type` has its own characters by now.
  snd_config_delete(definition);
  return type;
}

bool AlsaDefaultIsPipeWire() {
  return snd_config_update() >= 0 && snd_config != nullptr &&
         DefaultPcmType(snd_config) == "pipewire";
}
