#pragma once

#include <optional>
#include <string>

#include "export/result.h"

// A result as the tests compare it: nothing when it is ok, otherwise its reason.
template <typename T>
std::optional<std::string> ErrorOf(const Result<T>& result) {
  if (result.ok()) {
    return std::nullopt;
  }
  return result.error();
}
