// What changed between two scans. Both are listings of compact records; the
// files of the places both looked at are matched by path, then what is left
// over by storage (volume and inode), by content, and by name, size and time.
#include "qm/compare.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "qm/catalogue.h"
#include "qm/path.h"
#include "qm/scan_outputs.h"
#include "qm/text.h"
#include "siphash.h"

namespace qm {

namespace {

SipKey sip(const CompareKey& key) { return {key.words[0], key.words[1]}; }

std::uint64_t name_key(const SipKey& key, std::string_view path, std::uint64_t size) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // On the stack: a name is at most 255 bytes on the file systems scanned,
  // and this runs for every file of both scans.
  char small[264];
  std::string large;
  char* text = small;
  if (name.size() > sizeof small - 8) {
    large.resize(name.size() + 8);
    text = large.data();
  }
  std::memcpy(text, name.data(), name.size());
  for (std::size_t i = 0; i < 8; ++i) text[name.size() + i] = static_cast<char>(size >> (8 * i));
  return siphash(key, std::string_view(text, name.size() + 8));
}

void add(Tally& t, const ListedFile& f) {
  ++t.files;
  t.bytes += f.size;
}

ListedFile listed(const SipKey& key, std::string_view path, std::uint64_t size, const std::optional<Hash>& digest) {
  ListedFile f;
  f.path_key = siphash(key, path);
  f.name_key = name_key(key, path, size);
  f.size = size;
  if (digest) {
    std::copy_n(digest->begin(), f.digest.size(), f.digest.begin());
    f.hashed = true;
  }
  return f;
}

}  // namespace

CompareKey CompareKey::random() {
  SipKey k = random_sip_key();
  return {{k[0], k[1]}};
}

namespace {

void sort_by_path(Listing& listing) {
  listing.by_path.resize(listing.files.size());
  std::iota(listing.by_path.begin(), listing.by_path.end(), 0u);
  std::sort(listing.by_path.begin(), listing.by_path.end(), [&](std::uint32_t a, std::uint32_t b) {
    return listing.files[a].path_key < listing.files[b].path_key;
  });
}

}  // namespace

Listing listing_of(const std::vector<ScannedFile>& files, FunctionRef<std::optional<Hash>(std::size_t)> hash_of,
                   const CompareKey& key) {
  Listing out;
  out.files.resize(files.size());
  const SipKey k = sip(key);
  auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const ScannedFile& f = files[i];
      ListedFile& l = out.files[i];
      l = listed(k, f.path, f.size, hash_of(i));
      l.mtime_ns = f.mtime_ns;
      l.dev = f.dev;
      l.ino = f.ino;
      l.source = static_cast<std::uint16_t>(f.source_id);
    }
  };
  // The hashing of a million paths, on two threads.
  const std::size_t half = files.size() / 2;
  {
    std::jthread other(fill, half, files.size());
    fill(0, half);
  }
  sort_by_path(out);
  return out;
}

Listing listing_of(const ScanResult& scan, const CompareKey& key) {
  return listing_of(scan, listing_of(scan.files, [&](std::size_t i) { return scan.files[i].hash(scan.reads); }, key));
}

Listing listing_of(const ScanResult& scan, Listing out) {
  out.generated_at = scan.report.generated_at;
  for (const Source& s : scan.sources) out.roots.push_back(text::lossy(s.root));
  out.extra_bytes = scan.report.duplicates.extra_bytes;
  return out;
}

Result<Listing> read_listing(const std::string& folder, const CompareKey& key, const std::atomic<bool>* stop,
                             const Exclusions* rules) {
  Listing out;
  const SipKey k = sip(key);
  constexpr std::uint16_t no_place = 0xffff;
  Result<catalogue::KeptScan> kept = catalogue::read_files(folder, [&](const catalogue::FileRow& row) {
    ListedFile f = listed(k, row.path, row.size, row.digest);
    f.id = row.id;
    f.mtime_ns = row.mtime_ns;
    f.dev = row.dev;
    f.ino = row.ino;
    // The source's id for now; its place once the sources are known.
    f.source = row.source_id < no_place ? static_cast<std::uint16_t>(row.source_id) : no_place;
    if (rules != nullptr && !rules->empty() && rules->leaves_out(row.root, row.path)) f.source = no_place;
    out.files.push_back(f);
    return stop == nullptr || !stop->load(std::memory_order_relaxed);
  });
  if (!kept) return std::unexpected(kept.error());
  // The catalogue is written last: its report.json must be there and agree.
  Result<std::string> report = read_report_file(path::join(folder, report_json_file));
  if (!report || !scan_complete(folder, *report, out.files.size()))
    if (stop == nullptr || !stop->load())
      return fail("The scan in " + text::lossy(folder) +
                  " was not written to the end, so it cannot be compared. Scan the places again.");
  out.generated_at = kept->generated_at;
  out.has_stat = kept->has_stat;
  out.extra_bytes = kept->extra_bytes;
  std::vector<std::uint16_t> place_of(no_place, no_place);
  for (const auto& [id, root] : kept->sources) {
    if (id < no_place && place_of[id] == no_place) place_of[id] = static_cast<std::uint16_t>(out.roots.size());
    out.roots.push_back(root);
  }
  for (ListedFile& f : out.files)
    if (f.source != no_place) f.source = place_of[f.source];
  sort_by_path(out);
  return out;
}

SinceReport compare_listings(const Listing& before, const Listing& now,
                             const std::function<std::vector<std::string>(const std::vector<std::uint32_t>&)>& paths_of) {
  SinceReport out;
  out.previous = before.generated_at;
  out.extra_bytes_before = before.extra_bytes;
  out.extra_bytes_now = now.extra_bytes;
  const bool stat = before.has_stat && now.has_stat;

  // The places both looked at; a place of one scan alone is not compared.
  std::vector<bool> before_compared(before.roots.size(), false), now_compared(now.roots.size(), false);
  for (std::size_t j = 0; j < now.roots.size(); ++j)
    for (std::size_t i = 0; i < before.roots.size(); ++i)
      if (before.roots[i] == now.roots[j] && !now_compared[j]) {
        before_compared[i] = now_compared[j] = true;
        out.places.push_back(now.roots[j]);
      }
  auto in_before = [&](const ListedFile& f) { return f.source < before_compared.size() && before_compared[f.source]; };
  auto in_now = [&](const ListedFile& f) { return f.source < now_compared.size() && now_compared[f.source]; };

  // By path: both sides in the order of their path keys, walked together.
  std::vector<bool> taken(now.files.size(), false);
  std::vector<std::uint32_t> gone;  // before's files whose path is gone
  std::vector<std::uint32_t> unchanged;
  {
    auto n = now.by_path.begin();
    for (std::uint32_t i : before.by_path) {
      const ListedFile& b = before.files[i];
      if (!in_before(b)) continue;
      for (; n != now.by_path.end(); ++n) {
        const ListedFile& f = now.files[*n];
        if (f.path_key > b.path_key || (f.path_key == b.path_key && !taken[*n] && in_now(f))) break;
      }
      if (n == now.by_path.end() || now.files[*n].path_key != b.path_key) {
        gone.push_back(i);
        continue;
      }
      const ListedFile& f = now.files[*n];
      taken[*n] = true;
      const bool same = b.size == f.size && (!stat || b.mtime_ns == f.mtime_ns) &&
                        (!b.hashed || !f.hashed || b.digest == f.digest);
      if (same) unchanged.push_back(i);
      else add(out.changed, f);
    }
  }
  std::sort(gone.begin(), gone.end());  // back in the earlier scan's order

  // Moves, among what is left on both sides: the same storage (volume, inode,
  // size and time), else the same content, else (neither hashed) the same
  // name, size and time.
  std::vector<std::uint32_t> left;  // now's files not matched by path
  for (std::uint32_t i = 0; i < now.files.size(); ++i)
    if (in_now(now.files[i]) && !taken[i]) left.push_back(i);
  // `key_of` buckets, `fits` tells the files the rule is for, `same` decides;
  // `timed`: the modification time must be the same too.
  auto move_by = [&](bool timed, auto key_of, auto fits, auto same) {
    std::unordered_multimap<std::uint64_t, std::uint32_t> index;
    for (std::uint32_t i : left)
      if (!taken[i] && fits(now.files[i])) index.emplace(key_of(now.files[i]), i);
    if (index.empty()) return;
    std::vector<std::uint32_t> still;
    for (std::uint32_t i : gone) {
      const ListedFile& b = before.files[i];
      bool moved = false;
      if (fits(b)) {
        auto [from, to] = index.equal_range(key_of(b));
        for (auto it = from; it != to && !moved; ++it) {
          const ListedFile& n = now.files[it->second];
          if (taken[it->second] || !same(b, n) || n.size != b.size || (timed && stat && n.mtime_ns != b.mtime_ns))
            continue;
          taken[it->second] = moved = true;
        }
      }
      if (moved) add(out.moved, b);
      else still.push_back(i);
    }
    gone.swap(still);
  };
  if (stat)
    move_by(true, [](const ListedFile& f) { return f.ino ^ (static_cast<std::uint64_t>(f.dev) * 0x9e3779b97f4a7c15ull); },
            [](const ListedFile& f) { return f.ino != 0; },
            [](const ListedFile& b, const ListedFile& n) { return b.dev == n.dev && b.ino == n.ino; });
  move_by(
      false,
      [](const ListedFile& f) {
        std::uint64_t word;
        std::memcpy(&word, f.digest.data(), sizeof word);
        return word;
      },
      [](const ListedFile& f) { return f.hashed; },
      [](const ListedFile& b, const ListedFile& n) { return b.digest == n.digest; });
  move_by(true, [](const ListedFile& f) { return f.name_key; }, [](const ListedFile& f) { return !f.hashed; },
          [](const ListedFile& b, const ListedFile& n) { return b.name_key == n.name_key; });
  for (std::uint32_t i : left)
    if (!taken[i]) add(out.added, now.files[i]);

  // Removed: lost unless its content is still there. A digest counts as there
  // when a file of now has it, or a file unchanged since carries it; a file
  // never hashed, when a file of now has its name, size and time. Else: lost.
  if (!gone.empty()) {
    std::vector<std::array<std::uint8_t, 16>> there;
    for (const ListedFile& n : now.files)
      if (in_now(n) && n.hashed) there.push_back(n.digest);
    for (std::uint32_t i : unchanged)
      if (before.files[i].hashed) there.push_back(before.files[i].digest);
    std::sort(there.begin(), there.end());
    std::unordered_multimap<std::uint64_t, std::uint32_t> names;
    for (std::uint32_t i = 0; i < now.files.size(); ++i)
      if (in_now(now.files[i])) names.emplace(now.files[i].name_key, i);
    std::vector<std::uint32_t> lost;
    for (std::uint32_t i : gone) {
      const ListedFile& b = before.files[i];
      add(out.removed, b);
      bool kept = false;
      if (b.hashed) {
        kept = std::binary_search(there.begin(), there.end(), b.digest);
      } else {
        auto [from, to] = names.equal_range(b.name_key);
        for (auto it = from; it != to && !kept; ++it)
          kept = now.files[it->second].size == b.size && (!stat || now.files[it->second].mtime_ns == b.mtime_ns);
      }
      if (kept) add(out.copies_removed, b);
      else {
        add(out.lost, b);
        lost.push_back(i);
      }
    }
    std::stable_sort(lost.begin(), lost.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return before.files[x].size > before.files[y].size; });
    if (lost.size() > kept_lost_paths) lost.resize(kept_lost_paths);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i : lost) ids.push_back(before.files[i].id);
    if (!ids.empty() && paths_of) {
      std::vector<std::string> paths = paths_of(ids);
      if (!paths.empty()) out.first_lost_bytes = paths.front();
      for (const std::string& p : paths) out.lost_paths.push_back(text::lossy(p));
    }
  }
  return out;
}

std::optional<std::string> earlier_scan(const std::string& scans, const std::vector<Source>& sources) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(scans, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return newer_scan_name(a, b); });
  for (const std::string& name : names) {
    const std::string folder = path::join(scans, name);
    Result<std::string> text = read_report_file(path::join(folder, report_json_file));
    if (!text) continue;
    Result<Report> report = parse_report(*text);
    if (!report) continue;
    const bool shares = std::any_of(report->sources.begin(), report->sources.end(), [&](const SourceReport& r) {
      return std::any_of(sources.begin(), sources.end(),
                         [&](const Source& s) { return text::lossy(s.root) == r.root; });
    });
    if (shares && scan_complete(folder, *text, report->totals.files)) return folder;
  }
  return std::nullopt;
}

}  // namespace qm
