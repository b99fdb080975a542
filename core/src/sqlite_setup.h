// SQLite's process-wide settings, made once before its first connection.
#pragma once

#include <sqlite3.h>

namespace qm {

inline void sqlite_setup() {
  [[maybe_unused]] static const bool done = [] {
    // An index build sorts up to this many pages in memory before it spills
    // to a temporary file. SQLite's default, 250 pages (4 MB at the
    // catalogue's 16 KiB), was the largest part of a scan's peak memory;
    // sorting in smaller runs took no measurable time, even at a million rows.
    sqlite3_config(SQLITE_CONFIG_PMASZ, 32);
    return true;
  }();
}

}  // namespace qm
