/*
 * Compares each frame with the root mean square of the ten frames on either side and returns the
 * indices of those more than 55 dB below it.
 */
#include "tests/support/dropouts.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double DROPOUT_BELOW_DB = 55;
constexpr std::size_t SURROUNDINGS = 10;  // frames on each side

}  // namespace

std::vector<std::size_t> Dropouts(const std::vector<double>& envelope, std::size_t from,
                                  std::size_t to) {
  std::vector<std::size_t> dropouts;
  // The last ten frames lack full surroundings. The inner min keeps a short envelope from wrapping
  // below zero: 8 frames give 8 - 8 = 0.
  to = std::min(to, envelope.size() - std::min(envelope.size(), SURROUNDINGS));
  for (std::size_t k = std::max(from, SURROUNDINGS); k < to; ++k) {
    double sum = 0;
    for (std::size_t j = k - SURROUNDINGS; j <= k + SURROUNDINGS; ++j) {
      sum += j == k ? 0 : envelope[j] * envelope[j];
    }
    const double around = std::sqrt(sum / (2 * SURROUNDINGS));
    if (around > 0 &&
        (envelope[k] == 0 || 20 * std::log10(envelope[k] / around) < -DROPOUT_BELOW_DB)) {
      dropouts.push_back(k);
    }
  }
  return dropouts;
}
