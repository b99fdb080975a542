// Per-thread I/O switches: no access-time updates, no downloads of cloud-only files.
#include "qm/iopolicy.h"

#include "qm/platform.h"

namespace qm {

thread_local bool QUIET = false;
thread_local bool NO_DOWNLOADS = false;

void quiet() {
  if (QUIET) return;
  platform::atime_updates_off();
  // A refusal is not retried: reading still works, only the access times may move.
  QUIET = true;
}

std::expected<void, IoError> no_downloads() {
  if (NO_DOWNLOADS) return {};
  NO_DOWNLOADS = platform::dataless_downloads_off() == 0;
  if (!NO_DOWNLOADS)
    return std::unexpected(IoError{0, "macOS refused the setting that stops downloads, so the file was not read"});
  return {};
}

}  // namespace qm
