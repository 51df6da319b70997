#pragma once

#include <vector>

#include "platform/short_message.h"

// What a synthesizer is told when the program is stopped, so that nothing it holds goes on
// sounding: on every channel All Notes Off (controller 123), then All Sound Off (controller 120).
std::vector<ChannelMessage> SilencingMessages();

// From now on SIGINT, SIGTERM and SIGHUP still end the process as they would, with the same
// status, but first `silence` runs. The signal handler only wakes a thread of ours, which calls
// `silence` and then raises the signal again with its default action. A second stopping signal
// while `silence` runs ends the process at once. A signal the process was told to ignore stays
// ignored. Meant to be called once; later calls change nothing.
void SilenceBeforeStopping(void (*silence)());
