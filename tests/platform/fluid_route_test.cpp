// The embedded route: the FluidSynth calls the channel messages become, on a real synthesizer
// with no audio output.

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fluid_route.h"
#include "platform/short_message.h"
#include "platform/windows_midi.h"
#include "synth/soundfont.h"

namespace {

// Sends packed short messages through UnpackShortMessage and PlayOnSynth into a FluidSynth
// synthesizer, then asks that synthesizer what changed. The fixture builds new settings and a new
// synthesizer with a General MIDI SoundFont for each test, so no channel state carries over from
// one to the next. Play is the way in; results come back through FluidSynth's own getters, or
// through SoundingVoices for notes.
class PlayOnSynthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> soundFont = FindGeneralMidiSoundFont();
    ASSERT_TRUE(soundFont.has_value()) << "scripts/install-deps installs a General MIDI SoundFont";
    settings_ = new_fluid_settings();
    synth_ = new_fluid_synth(settings_);
    ASSERT_NE(synth_, nullptr);
    ASSERT_NE(fluid_synth_sfload(synth_, soundFont->c_str(), 1), FLUID_FAILED);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so synth_ may still be
    // null here.
    if (synth_) {
      delete_fluid_synth(synth_);
    }
    // The settings go last, because the synthesizer uses them as long as it lives.
    delete_fluid_settings(settings_);
  }

  void Play(DWORD message) { PlayOnSynth(synth_, UnpackShortMessage(message)); }

  int SoundingVoices(int channel, int key) {
    fluid_voice_t* voices[256] = {};
    // The id -1 asks for voices of any id; slots left unfilled stay null.
    fluid_synth_get_voicelist(synth_, voices, 256, -1);
    int count = 0;
    for (fluid_voice_t* voice : voices) {
      if (voice != nullptr && fluid_voice_is_on(voice) &&
          fluid_voice_get_channel(voice) == channel && fluid_voice_get_key(voice) == key) {
        ++count;
      }
    }
    return count;
  }

  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;
};

TEST_F(PlayOnSynthTest, ControlAndProgramChangesSetTheChannel) {
  Play(0x005007B3);  // channel volume 80 on channel 3
  Play(0x000018C3);  // program 24 on channel 3
  int value = -1;
  ASSERT_EQ(fluid_synth_get_cc(synth_, 3, 7, &value), FLUID_OK);
  EXPECT_EQ(value, 80);
  int font = -1, bank = -1, preset = -1;
  ASSERT_EQ(fluid_synth_get_program(synth_, 3, &font, &bank, &preset), FLUID_OK);
  EXPECT_EQ(preset, 24);
}

TEST_F(PlayOnSynthTest, NoteOnSoundsAndNoteOffOrVelocityZeroReleases) {
  const struct {
    const char* what;
    DWORD release;
  } releases[] = {{"note-off", 0x00003C80}, {"note-on with velocity 0", 0x00003C90}};
  for (const auto& c : releases) {
    SCOPED_TRACE(c.what);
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
  // 8192 is the centre of the 14-bit range. Passed on, the message would have given 0x7F * 128 =
  // 16256.
  EXPECT_EQ(bend, 8192);
}

}  // namespace
