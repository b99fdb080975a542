// The sentences of a failed write, shared by the scan folder and the catalogue.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "qm/result.h"
#include "qm/text.h"

namespace qm {

inline std::string system_error_text(int err) { return std::generic_category().message(err); }

inline bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// A write that failed, in words that name the file.
inline std::unexpected<std::string> write_failed(const std::string& file, int err) {
  if (disk_full(err)) return fail("Quillmoor could not write " + text::lossy(file) + ", because the disk is full.");
  return fail(system_error_text(err));
}

}  // namespace qm
