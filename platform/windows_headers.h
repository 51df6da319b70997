#pragma once

// The Windows system headers, without their rarely used parts and without their min and max
// macros, which would otherwise stand in for std::min and std::max.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
