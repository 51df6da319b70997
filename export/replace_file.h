#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Fills an open file descriptor. Nothing on success, otherwise the reason it failed.
using FileFiller = std::function<std::optional<std::string>(int fd)>;

// Writes `target` by way of a new temporary file beside it, renamed over the target only once
// `fill` has succeeded and the file is closed, so the target is either the whole new file or
// untouched. On any failure the temporary file is removed. Nothing on success, otherwise the
// reason, e.g. "cannot write: No such file or directory". An exception from `fill` passes on,
// the temporary file removed.
std::optional<std::string> ReplaceFile(const std::string& target, const FileFiller& fill);

// Writes all of `bytes` to `fd`. Nothing on success, otherwise the reason it failed.
std::optional<std::string> WriteAll(int fd, std::string_view bytes);
