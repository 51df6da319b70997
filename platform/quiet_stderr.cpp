/*
 * Points standard error at /dev/null for an object's lifetime, keeping a duplicate descriptor to
 * restore it from.
 */
#include "platform/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Recursive because guards nest on one thread: OpenFirstRoute holds one while OpenFlowingDriver
// takes another.
std::recursive_mutex quieting;

}  // namespace

QuietStandardError::QuietStandardError()
    : turn_(quieting), saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ >= 0 && null >= 0) {
    dup2(null, STDERR_FILENO);
  }
  if (null >= 0) {
    close(null);
  }
}

QuietStandardError::~QuietStandardError() {
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
}
