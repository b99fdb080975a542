// The walk's compact notes of the files it lists, kept until every folder is
// listed and then handed on in listing order.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qm/file_kind.h"
#include "qm/walk.h"

namespace qm {

// `name` put below the folder `path`, with one slash between them.
inline void append_name(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

inline std::string joined(std::string_view folder, std::string_view name) {
  std::string p;
  p.reserve(folder.size() + 1 + name.size());
  p.append(folder);
  append_name(p, name);
  return p;
}

// Listed files are noted compactly while walking and handed on once, at the
// end, when their number is known: growing a list of full records would move
// and touch every one of them again and again. The notes are kept in blocks,
// each freed once handed on, and a folder keeps its path and the names of its
// listed files only, so the hand-over never holds the notes and the full
// records at once. The few devices of a walk are kept once each.
class WalkNotes {
 public:
  // Files noted from here on are in a folder not seen before; returns what
  // `close_folder` takes back when the walk leaves that folder.
  std::uint32_t open_folder() {
    std::uint32_t outer = folder_;
    folder_ = no_folder;
    return outer;
  }
  void close_folder(std::uint32_t outer);

  // Notes the file `name` of the folder at `folder_path`; `st` is its own
  // information, when the walk read it. Returns how many are noted now.
  std::size_t note(const std::string& folder_path, std::string_view name, std::uint64_t size, bool cloud_only,
                   bool package, FileKind kind, const struct stat* st);

  std::size_t size() const { return count_; }
  Listed listed(std::size_t index) const {
    const Noted& n = at(index);
    return Listed{n.size, devices_[n.device], n.inode, n.mtime_ns, n.ctime_ns, n.cloud_only, n.package, n.linked};
  }
  std::string path(std::size_t index) const { return path_of(at(index)); }

  // Hands every note to `sink` in the order noted, freeing them on the way.
  void hand_on(const WalkSink& sink);

 private:
  struct Noted {
    std::uint32_t folder;   // index in `folders_`
    std::uint32_t device;   // index in `devices_`
    std::uint32_t name_at;  // offset in the folder's names
    std::uint16_t name_size;
    FileKind kind;
    bool cloud_only : 1;
    bool package : 1;
    bool linked : 1;
    std::uint64_t size;
    std::uint64_t inode;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
  };
  struct Folder {
    std::string path;
    std::string names;  // of its listed files, one after another
  };
  static constexpr std::uint32_t no_folder = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t block_bits = 12;
  static constexpr std::size_t block_size = std::size_t{1} << block_bits;

  Noted& at(std::size_t index) const { return blocks_[index >> block_bits][index & (block_size - 1)]; }
  std::string path_of(const Noted& n) const;
  std::uint32_t device_index(std::uint64_t device);

  std::vector<std::unique_ptr<Noted[]>> blocks_;
  std::size_t count_ = 0;
  std::vector<Folder> folders_;
  std::vector<std::uint64_t> devices_;
  std::uint32_t device_now_ = 0;       // the index of the device seen last
  std::uint32_t folder_ = no_folder;  // of the folder being listed, once it holds a noted file
};

}  // namespace qm
