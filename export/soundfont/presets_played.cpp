#include "export/soundfont/presets_played.h"

#include <map>
#include <utility>

#include "arranger/midi.h"
#include "synth/synth.h"

Result<std::vector<PresetNotes>> PresetsPlayed(const std::vector<MidiEvent>& events,
                                               const std::string& soundFontPath) {
  SilenceFluidSynth();
  LoadedSynth loaded;
  loaded.settings.reset(new_fluid_settings());
  if (!loaded.settings) {
    return Failure{"cannot set up FluidSynth"};
  }
  // Nothing is played: only the samples of the presets selected need be read. Were the setting
  // refused, every sample would be read: slower, with the same answer.
  fluid_settings_setint(loaded.settings.get(), "synth.dynamic-sample-loading", 1);
  loaded.synth.reset(new_fluid_synth(loaded.settings.get()));
  if (!loaded.synth) {
    return Failure{"cannot start FluidSynth"};
  }
  fluid_synth_t* synth = loaded.synth.get();
  if (fluid_synth_sfload(synth, soundFontPath.c_str(), 1) == FLUID_FAILED) {
    return Failure{"not a SoundFont FluidSynth can load"};
  }
  // The synthesizer takes every message but the notes, which select nothing; at each note-on it
  // says which preset the channel plays.
  std::map<std::pair<int, int>, std::vector<KeyVelocity>> played;
  for (const MidiEvent& event : events) {
    if (StrikesKey(event.status, event.data2)) {
      // The preset itself: the channel's bank and program are those asked for, before any
      // fallback.
      if (fluid_preset_t* preset = fluid_synth_get_channel_preset(synth, event.channel)) {
        played[{fluid_preset_get_banknum(preset), fluid_preset_get_num(preset)}].push_back(
            {event.data1, event.data2});
      }
    } else if (!ReleasesKey(event.status, event.data2)) {
      ApplyChannelMessage(synth, event.status, event.channel, event.data1, event.data2);
    }
  }
  std::vector<PresetNotes> presets;
  for (auto& [preset, notes] : played) {
    presets.push_back({preset.first, preset.second, std::move(notes)});
  }
  return presets;
}
