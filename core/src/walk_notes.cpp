/*
 * Records each listed file as a fixed-size note in blocks of 4096, and later rebuilds full records
 * from those notes. Each note keeps its name as an offset into its folder's joined names string,
 * and its device as an index into a short device list. open_folder and close_folder bracket the
 * listing of one folder. The first note after open_folder starts a new Folder entry, and
 * close_folder trims that folder's names and restores the outer folder. hand_on passes every note
 * to the sink in order, freeing each block and each folder's names once their last file has gone.
 */
#include "walk_notes.h"

#include <algorithm>
#include <utility>

#include "qm/platform.h"

namespace qm {

void WalkNotes::close_folder(std::uint32_t outer) {
  // Trims the spare capacity the names grew while appending; after this only the restored outer
  // folder takes names. Nothing is trimmed when the folder noted no file.
  if (folder_ != no_folder) folders_[folder_].names.shrink_to_fit();
  folder_ = outer;
}

std::uint32_t WalkNotes::device_index(std::uint64_t device) {
  // A walk usually sees the same device many times in a row, so the last index is tried before the
  // linear search.
  if (device_now_ < devices_.size() && devices_[device_now_] == device) return device_now_;
  auto at = std::find(devices_.begin(), devices_.end(), device);
  // Inserting at end() appends, so the indices already stored in notes stay valid.
  if (at == devices_.end()) at = devices_.insert(at, device);
  device_now_ = static_cast<std::uint32_t>(at - devices_.begin());
  return device_now_;
}

std::size_t WalkNotes::note(const std::string& folder_path, std::string_view name, std::uint64_t size,
                            bool cloud_only, bool package, FileKind kind, const struct stat* st) {
  // A folder whose names outgrow an offset goes on as a second entry of the same path.
  if (folder_ == no_folder ||
      folders_[folder_].names.size() + name.size() > std::numeric_limits<std::uint32_t>::max()) {
    // For example, names already holding 4294967290 bytes plus a 10-byte name would pass the
    // uint32 offset limit, so the name goes into a fresh entry with the same path.
    folder_ = static_cast<std::uint32_t>(folders_.size());
    folders_.push_back(Folder{folder_path, {}});
  }
  std::string& names = folders_[folder_].names;
  auto name_at = static_cast<std::uint32_t>(names.size());
  names.append(name);
  // A new block starts at counts 0, 4096, 8192 and so on; at(i) then finds note i in block i>>12
  // at slot i&4095.
  if ((count_ & (block_size - 1)) == 0) {
    blocks_.push_back(std::make_unique_for_overwrite<Noted[]>(block_size));
    platform::prefault(blocks_.back().get(), block_size * sizeof(Noted));
  }
  // Without stat information the device is 0 and the inode is 0, and device 0 still takes a slot
  // in devices_.
  std::uint32_t device = device_index(st != nullptr ? static_cast<std::uint64_t>(st->st_dev) : 0);
  std::uint64_t inode = st != nullptr ? static_cast<std::uint64_t>(st->st_ino) : 0;
  // Marks a file that may be reached by more than one path: one with several hard links, or any
  // directory.
  bool linked = st != nullptr && (st->st_nlink > 1 || S_ISDIR(st->st_mode));
  at(count_) = Noted{folder_, device, name_at, static_cast<std::uint16_t>(name.size()), kind,
                     cloud_only, package, linked, size, inode,
                     st != nullptr ? nanoseconds(st->st_mtim) : 0,
                     st != nullptr ? nanoseconds(st->st_ctim) : 0};
  // Returns the count after adding, so the first note returns 1.
  return ++count_;
}

std::string WalkNotes::path_of(const Noted& n) const {
  const Folder& folder = folders_[n.folder];
  return joined(folder.path, std::string_view(folder.names).substr(n.name_at, n.name_size));
}

// A block of notes and a folder's names go as soon as the last file in them
// has been handed on, so they make room for the records being made.
void WalkNotes::hand_on(const WalkSink& sink) {
  // Every folder entry is made by a note, so each slot ends up holding the index of that folder's
  // final note.
  std::vector<std::size_t> last(folders_.size(), 0);
  for (std::size_t i = 0; i < count_; ++i) last[at(i).folder] = i;
  sink.expect(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Noted& n = at(i);
    // The record's path is built here, before this folder's names or this block can be freed
    // below.
    sink.take(WalkedFile{path_of(n), n.size, devices_[n.device], n.inode, n.mtime_ns, n.ctime_ns, n.kind,
                         n.cloud_only, n.package});
    // Swapping with an empty string releases the names' memory, which clear() would not.
    if (last[n.folder] == i) std::string().swap(folders_[n.folder].names);
    // Note i ends its block when i+1 is a multiple of 4096; for example i=4095 frees block 0. The
    // partly filled last block goes in the clear below.
    if (((i + 1) & (block_size - 1)) == 0) blocks_[i >> block_bits].reset();
  }
  blocks_.clear();
}

}  // namespace qm
