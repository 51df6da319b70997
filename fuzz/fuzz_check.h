#pragma once

// What the fuzz targets use to say that something which must hold for every input did not.

#include <cstdio>
#include <cstdlib>

// Stops the run with a message; libFuzzer keeps the input that led here.
[[noreturn]] inline void FuzzFailure(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void Require(bool holds, const char* what) {
  if (!holds) {
    FuzzFailure(what);
  }
}
