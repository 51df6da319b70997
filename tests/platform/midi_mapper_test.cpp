// The mapper's argument checks, before any route is tried.

#include <gtest/gtest.h>

#include "platform/windows_midi.h"

namespace {

// Calls the midiOut functions with arguments they must refuse and checks the exact error code of
// each refusal. Each row of the open test has just one bad argument, so the order of the checks
// inside midiOutOpen does not matter to it. A refused open must also leave the caller's handle
// null.
TEST(MidiMapperTest, OpensOnlyTheMapperWithoutACallback) {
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
    // Without giveHandle the local handle is never passed, so it stays null by itself.
    EXPECT_EQ(midiOutOpen(c.giveHandle ? &handle : nullptr, c.device, 0, 0, c.flags), c.result);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST(MidiMapperTest, RefusesANullHandle) {
  EXPECT_EQ(midiOutShortMsg(nullptr, 0x00643C90), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutReset(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(midiOutClose(nullptr), MMSYSERR_INVALHANDLE);
}

}  // namespace
