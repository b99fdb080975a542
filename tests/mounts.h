// Real file systems for the tests: small XFS and btrfs images on loop
// devices, tmpfs and bind mounts. Mounting needs root (as CI runs); where it
// cannot be done the test is skipped with the reason.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support.h"

namespace qm::test {

// Runs a shell command quietly; true when it succeeded.
inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file system mounted at `point` for the life of the object. `type` is
// "xfs" or "btrfs" (a sparse image on a loop device), or "tmpfs". `why`
// says why it could not be mounted; then `point` is empty.
struct Mounted {
  std::string point;
  std::string why;
  std::string image;

  Mounted(const std::string& where, const std::string& type) {
    if (!running_as_root()) {
      why = "mounting needs root";
      return;
    }
    make_dirs(where);
    if (type == "tmpfs") {
      if (::mount("qm-test", where.c_str(), "tmpfs", 0, "size=64m") != 0) {
        why = "cannot mount a tmpfs here";
        return;
      }
      point = where;
      return;
    }
    std::string mkfs = "mkfs." + type;
    if (!sh("command -v " + mkfs)) {
      why = mkfs + " is missing (xfsprogs, btrfs-progs)";
      return;
    }
    image = where + ".img";
    if (!sh("truncate -s 320M " + shell_quoted(image)) || !sh(mkfs + " -q " + shell_quoted(image))) {
      why = "cannot make an " + type + " image";
      return;
    }
    if (!sh("mount -o loop " + shell_quoted(image) + " " + shell_quoted(where))) {
      why = "cannot loop-mount an " + type + " image here (no loop devices, or the kernel lacks " + type + ")";
      return;
    }
    point = where;
  }
  ~Mounted() {
    if (!point.empty()) ::umount2(point.c_str(), MNT_DETACH);
    if (!image.empty()) ::unlink(image.c_str());
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  explicit operator bool() const { return !point.empty(); }
  std::string operator/(const std::string& rel) const { return point + "/" + rel; }
};

}  // namespace qm::test
