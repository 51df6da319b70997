#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/result.h"

// Fills an open file descriptor, or says why it could not.
using FileFiller = std::function<Result<void>(int fd)>;

// How ReplaceFile keeps the new file until it is complete.
enum class TemporaryKind {
  // A file without a name in the target's folder (O_TMPFILE), which the kernel discards by
  // itself if the program ends before it is linked into place; a named one where the file
  // system has no unnamed files.
  Unnamed,
  // A hidden file with a short name beside the target, removed on failure and by the signal
  // handlers of RemoveTemporaryOnSignals.
  Named,
};

// Writes `target` by way of a new temporary file in the same folder, put in the target's place
// only once `fill` has succeeded, so the target is either the whole new file or untouched. An
// existing target's permission bits, owner and group (where the system allows) carry over. On
// any failure the temporary file is gone, and the reason is given, e.g. "cannot write: No such
// file or directory". An exception from `fill` passes on, the temporary file removed.
Result<void> ReplaceFile(const std::string& target, const FileFiller& fill,
                         TemporaryKind kind = TemporaryKind::Unnamed);

// Writes `target` as the usual command-line tools do: "-" is standard output; a symbolic link
// is followed to the file it finally names, which is replaced (ReplaceFile), the link staying; a
// FIFO, a device or anything else that is not a regular file is opened and written in place;
// otherwise the file is replaced whole (ReplaceFile).
Result<void> WriteTarget(const std::string& target, const FileFiller& fill);

// The file that `path` names once every symbolic link along the chain is followed (a link's
// relative target counts from the link's folder). A path that is no link, or does not exist,
// is its own answer. Nothing when the chain has no end (too many links).
std::optional<std::string> FollowLinks(const std::string& path);

// Makes SIGINT, SIGTERM and SIGHUP remove a named temporary file that ReplaceFile has open
// before the program ends by the signal as it would have without the handler. A signal the
// program was started with ignored stays ignored. Call once, before any files are written.
void RemoveTemporaryOnSignals();

// Writes all of `bytes` to `fd`, or says why it could not.
Result<void> WriteAll(int fd, std::string_view bytes);
