#include <algorithm>
#include <cstdint>

#include "tune/tune.h"

int32_t N(int32_t degree, int32_t octave) {
  // Semitones above degree 1 of a major scale; slot 0 only pads the table.
  static constexpr int32_t base[8] = {0, 0, 2, 4, 5, 7, 9, 11};
  if (degree < 1 || degree > 7) {
    return 60;
  }
  // Wide arithmetic: an extreme octave must clamp, not overflow.
  const int64_t value = int64_t{base[degree]} + int64_t{12} * octave + 59;
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, 127));
}

int32_t Ns(int32_t degree, int32_t octave) {
  return N(degree, octave) + 1;
}
