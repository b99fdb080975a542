// Per-thread I/O switches that make reading harmless.
#pragma once

#include <string>

#include "qm/result.h"

namespace qm {

// True on a thread once access-time updates are off for it.
extern thread_local bool QUIET;
// True on a thread once the system accepted that it never downloads dataless files.
extern thread_local bool NO_DOWNLOADS;

// Access-time updates off for this thread; never fails.
void quiet();

// An I/O error: errno when the system gave one, and a message.
struct IoError {
  int os_error = 0;  // 0 when the error did not come from the system
  std::string message;
};

// Cloud-only (dataless) files are never materialised by this thread.
std::expected<void, IoError> no_downloads();

}  // namespace qm
