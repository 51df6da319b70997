#pragma once

// What a running process has used so far, from /proc; nothing once it is gone.

#include <sys/types.h>

#include <optional>

// Its CPU time, user and system, in seconds.
std::optional<double> CpuSeconds(pid_t pid);
// Its resident memory, in kilobytes.
std::optional<long> ResidentKilobytes(pid_t pid);
