#pragma once

// Puts the calling thread at a real-time priority where the system permits it: as root, or for a
// user whose real-time limit allows it (RLIMIT_RTPRIO, which Debian's audio group can be given).
// The threads it starts afterwards inherit it: the audio library's threads, which feed the audio
// server, and the program's own. Where it is not permitted nothing changes and nothing is said.
void RaiseToRealTimePriority();
