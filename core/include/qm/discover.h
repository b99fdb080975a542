// Discovery of the places on this computer worth scanning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qm/source.h"

namespace qm {

// One suggested source.
struct Found {
  std::string name;
  SourceKind kind = SourceKind::folder;
  std::string path;  // as text, not resolved
  std::string note;  // the line shown under the name
};

// One mounted volume worth offering.
struct Volume {
  std::string name;    // the mount point after its volume root
  std::string path;    // the whole mount point, as text
  bool local = false;  // on a device of this computer, not a network mount
};

// The suggestions for the home folder `home`: Photos libraries, this Mac,
// iCloud Drive, provider folders, then the drives of the mount table `table`.
// Never fails; what cannot be read is not offered.
std::vector<Found> discover(std::string_view home, const char* table = "/proc/self/mounts");

// The direct entries of `folder` joined to it, sorted by bytes; none when unreadable.
std::vector<std::string> list(std::string_view folder);

// A suggestion for `path`, kind and name recognised from the path itself.
Found offer(std::string_view path, std::string_view note);

// The mounted volumes of the mount table `table` worth offering, sorted by name.
std::vector<Volume> volumes(const char* table = "/proc/self/mounts");

// The suggestions as one line of JSON: an array of {"name","kind","path","note"}.
std::string to_json(const std::vector<Found>& found);

}  // namespace qm
