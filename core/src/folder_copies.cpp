// Whole folders, found from the file table in one pass over the folders.
//
// Files are put in (source, path) byte order; the files below any folder are
// then one contiguous run of that order (all paths with one prefix), so each
// folder is a range [lo, hi) and its counts and content hashes come from
// prefix sums. With N files, folder depth d and G the largest group:
//   folders and ranges       O(N·d) hash look-ups, O(N log N) sort
//   "same"                   O(1) hash per folder, exact check O(files) per candidate
//   "inside"                 per folder A: O(G·d) candidates, each O(k log G)
//                            for A's k distinct contents
//   topmost                  O(d²) per entry
//   freed bytes              O(files of the copy folder) per reported entry
#include "qm/folder_copies.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace qm {
namespace {

constexpr std::uint32_t no_folder = 0xffffffff;

struct Folder {
  std::uint32_t source = 0;
  std::string_view path;
  std::uint32_t lo = 0, hi = 0;  // ranks of its files
  std::uint32_t parent = no_folder;
  std::uint32_t depth = 0;  // below its source's root
  std::uint32_t same_class = no_folder;
};

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string_view trimmed(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

struct Tables {
  const std::vector<ScannedFile>& files;
  std::vector<std::uint32_t> by_rank;  // rank -> file position
  std::vector<std::uint32_t> rank;     // file position -> rank
  std::vector<std::uint32_t> deepest;  // rank -> the folder holding it directly
  std::vector<Folder> folders;
  std::vector<std::vector<std::uint32_t>> group_ranks;  // per group, its members' ranks sorted

  std::uint32_t group_of(std::uint32_t r) const { return files[by_rank[r]].group_at; }
  bool at_or_below(std::uint32_t a, std::uint32_t f) const {
    for (; a != no_folder; a = folders[a].parent)
      if (a == f) return true;
    return false;
  }
  bool nested(std::uint32_t a, std::uint32_t b) const { return at_or_below(a, b) || at_or_below(b, a); }
  bool holds(std::uint32_t f, std::uint32_t group) const {
    const auto& rs = group_ranks[group];
    auto it = std::lower_bound(rs.begin(), rs.end(), folders[f].lo);
    return it != rs.end() && *it < folders[f].hi;
  }
  std::vector<std::uint32_t> contents(std::uint32_t f) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t r = folders[f].lo; r < folders[f].hi; ++r) out.push_back(group_of(r));
    std::sort(out.begin(), out.end());
    return out;
  }
  bool before(std::uint32_t a, std::uint32_t b) const {  // source order, then path bytes
    return std::tie(folders[a].source, folders[a].path) < std::tie(folders[b].source, folders[b].path);
  }
};

}  // namespace

WholeFolders whole_folders(const std::vector<ScannedFile>& files,
                           const std::vector<std::vector<std::uint32_t>>& groups,
                           std::span<const std::string> roots, std::span<const std::uint64_t> extra_bytes) {
  WholeFolders out;
  const auto n = static_cast<std::uint32_t>(files.size());
  Tables t{files, {}, {}, {}, {}, {}};
  t.by_rank.resize(n);
  std::iota(t.by_rank.begin(), t.by_rank.end(), 0u);
  std::sort(t.by_rank.begin(), t.by_rank.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(files[a].source_id, files[a].path) < std::tie(files[b].source_id, files[b].path);
  });
  t.rank.resize(n);
  for (std::uint32_t r = 0; r < n; ++r) t.rank[t.by_rank[r]] = r;

  // Folders: every ancestor of every file, up to and including its root.
  std::vector<std::unordered_map<std::string_view, std::uint32_t>> index(roots.size());
  t.deepest.assign(n, no_folder);  // none for a file of an unknown source
  std::vector<std::string_view> chain;
  for (std::uint32_t r = 0; r < n; ++r) {
    const ScannedFile& file = files[t.by_rank[r]];
    const std::uint32_t s = file.source_id;
    if (s >= roots.size()) continue;
    const std::string_view path = file.path;
    const std::string_view root = trimmed(roots[s]);
    chain.clear();
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > root.size();
         slash = path.rfind('/', slash - 1))
      chain.push_back(path.substr(0, slash));
    chain.push_back(roots[s]);
    std::uint32_t below = no_folder;
    for (std::string_view p : chain) {
      auto [it, added] = index[s].try_emplace(p, static_cast<std::uint32_t>(t.folders.size()));
      if (added) t.folders.push_back({s, p, r, r + 1, no_folder, 0, no_folder});
      Folder& f = t.folders[it->second];
      f.hi = r + 1;
      if (below == no_folder) t.deepest[r] = it->second;
      else t.folders[below].parent = it->second;
      below = it->second;
    }
  }
  for (Folder& f : t.folders)
    if (f.path != std::string_view(roots[f.source]))
      f.depth = static_cast<std::uint32_t>(
          std::count(f.path.begin() + static_cast<std::ptrdiff_t>(trimmed(roots[f.source]).size()), f.path.end(), '/'));

  // Prefix sums over ranks: sizes, duplicates, single copies, content hashes.
  std::vector<std::uint64_t> bytes(n + 1, 0), dups(n + 1, 0), singles(n + 1, 0), hsum(n + 1, 0), hxor(n + 1, 0);
  for (std::uint32_t r = 0; r < n; ++r) {
    const ScannedFile& f = files[t.by_rank[r]];
    const bool dup = f.label == FileLabel::duplicate && f.group_at < groups.size();
    bytes[r + 1] = bytes[r] + f.size;
    dups[r + 1] = dups[r] + dup;
    singles[r + 1] = singles[r] + (f.label == FileLabel::single_copy);
    hsum[r + 1] = hsum[r] + (dup ? mix(f.group_at) : 0);
    hxor[r + 1] = hxor[r] ^ (dup ? mix(f.group_at) : 0);
  }
  auto count = [&](std::uint32_t f) -> std::uint64_t { return t.folders[f].hi - t.folders[f].lo; };
  auto sum_of = [&](const std::vector<std::uint64_t>& v, std::uint32_t f) {
    return v[t.folders[f].hi] - v[t.folders[f].lo];
  };
  // Same or inside need two files or more, every one a duplicate; a single
  // copy, a cloud-only or a failed file rules the folder out.
  auto eligible = [&](std::uint32_t f) { return count(f) >= 2 && sum_of(dups, f) == count(f); };

  t.group_ranks.resize(groups.size());
  for (std::uint32_t r = 0; r < n; ++r) {
    const ScannedFile& f = files[t.by_rank[r]];
    if (f.label == FileLabel::duplicate && f.group_at < groups.size()) t.group_ranks[f.group_at].push_back(r);
  }

  const auto folder_count = static_cast<std::uint32_t>(t.folders.size());
  std::vector<std::uint32_t> order(folder_count);  // deepest first, then source and path order
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (t.folders[a].depth != t.folders[b].depth) return t.folders[a].depth > t.folders[b].depth;
    return t.before(a, b);
  });

  // "Same": bucket by (count, sum, xor) of the contents' mixes, then compare exactly.
  struct Key {
    std::uint64_t count, sum, x;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return mix(k.count ^ mix(k.sum ^ mix(k.x))); }
  };
  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> buckets;
  for (std::uint32_t f : order)
    if (eligible(f)) buckets[{count(f), sum_of(hsum, f), hxor[t.folders[f].hi] ^ hxor[t.folders[f].lo]}].push_back(f);
  std::vector<std::vector<std::uint32_t>> classes;
  for (auto& [key, members] : buckets) {
    if (members.size() < 2) continue;
    std::sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) { return t.before(a, b); });
    std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> seen;  // contents, class
    for (std::uint32_t f : members) {
      std::vector<std::uint32_t> c = t.contents(f);
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == c; });
      if (it == seen.end()) {
        seen.emplace_back(std::move(c), static_cast<std::uint32_t>(classes.size()));
        classes.push_back({f});
        t.folders[f].same_class = seen.back().second;
      } else {
        classes[it->second].push_back(f);
        t.folders[f].same_class = it->second;
      }
    }
  }

  struct Entry {
    FolderCopy::Kind kind;
    std::uint32_t copy, of;
  };
  std::vector<Entry> entries;
  std::vector<bool> has_same(folder_count, false);
  for (const auto& members : classes) {  // each member a copy of the first, unless one holds the other
    bool any = false;
    for (std::size_t i = 1; i < members.size(); ++i)
      if (!t.nested(members[i], members[0])) {
        entries.push_back({FolderCopy::Kind::same, members[i], members[0]});
        any = true;
      }
    if (any)
      for (std::uint32_t f : members) has_same[f] = true;
  }

  // "Inside": B must hold, beside a copy of A's first file, a copy of each of A's contents.
  std::vector<std::uint32_t> distinct;
  std::unordered_set<std::uint32_t> tried;
  for (std::uint32_t a : order) {
    // A folder with a copy of its own is said to be that; "inside" would
    // only repeat it against the copy's parents.
    if (!eligible(a) || has_same[a]) continue;
    distinct = t.contents(a);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const Folder& fa = t.folders[a];
    std::uint32_t best = no_folder;
    tried.clear();
    for (std::uint32_t m : t.group_ranks[t.group_of(fa.lo)]) {
      if (m >= fa.lo && m < fa.hi) continue;
      for (std::uint32_t b = t.deepest[m]; b != no_folder; b = t.folders[b].parent) {
        if (t.at_or_below(a, b)) break;  // b and every folder above it hold A
        if (!tried.insert(b).second) break;  // seen from another member, with its ancestors
        if (count(b) < 2 || (fa.same_class != no_folder && t.folders[b].same_class == fa.same_class)) continue;
        if (!std::all_of(distinct.begin(), distinct.end(), [&](std::uint32_t g) { return t.holds(b, g); })) continue;
        const Folder& fb = t.folders[b];
        if (best == no_folder || fb.depth > t.folders[best].depth ||
            (fb.depth == t.folders[best].depth && t.before(b, best)))
          best = b;
        break;  // folders above b are shallower
      }
    }
    if (best != no_folder) entries.push_back({FolderCopy::Kind::inside, a, best});
  }

  // Topmost: an entry whose two folders lie at or below a kept entry's two
  // (either way round) is left out; coverers have smaller depths, so come first.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) {
    return t.folders[x.copy].depth + t.folders[x.of].depth < t.folders[y.copy].depth + t.folders[y.of].depth;
  });
  auto pair_key = [](std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
  };
  std::unordered_set<std::uint64_t> kept;
  std::vector<Entry> reported;
  for (const Entry& e : entries) {
    bool covered = false;
    for (std::uint32_t c = e.copy; c != no_folder && !covered; c = t.folders[c].parent)
      for (std::uint32_t o = e.of; o != no_folder && !covered; o = t.folders[o].parent)
        covered = kept.contains(pair_key(c, o));
    if (covered) continue;
    kept.insert(pair_key(e.copy, e.of));
    reported.push_back(e);
  }

  // Freed bytes. A storage unit is one file on the disk (same device and
  // inode; an unknown inode is a unit of its own). Removing a folder frees
  // the units that lie wholly inside it; each unit after a group's first
  // takes, on average, the group's extra bytes over its extra units (exact
  // for hard links, which take none; an average over a group's clones).
  std::vector<std::uint32_t> unit(n);
  std::vector<std::uint32_t> unit_lo, unit_hi;  // ranks
  {
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> by_inode;
    for (std::uint32_t r = 0; r < n; ++r) {
      const ScannedFile& f = files[t.by_rank[r]];
      std::uint32_t u = static_cast<std::uint32_t>(unit_lo.size());
      if (f.ino != 0) {
        auto [it, added] = by_inode.try_emplace({f.dev, f.ino}, u);
        u = it->second;
      }
      if (u == unit_lo.size()) {
        unit_lo.push_back(r);
        unit_hi.push_back(r);
      }
      unit_hi[u] = r;
      unit[r] = u;
    }
  }
  std::vector<std::uint64_t> group_units(groups.size(), 0);
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    for (std::uint32_t r : t.group_ranks[g])
      if (unit_lo[unit[r]] == r) ++group_units[g];
  auto freed = [&](std::uint32_t f) {
    const Folder& fo = t.folders[f];
    std::unordered_map<std::uint32_t, std::uint64_t> units_in;  // group -> its units wholly inside
    for (std::uint32_t r = fo.lo; r < fo.hi; ++r) {
      const std::uint32_t u = unit[r];
      if (unit_lo[u] == r && unit_hi[u] < fo.hi && t.group_of(r) < groups.size()) ++units_in[t.group_of(r)];
    }
    std::uint64_t total = 0;
    for (auto [g, k] : units_in) {
      const std::uint64_t size = files[groups[g].front()].size;
      if (extra_bytes.empty() || g >= extra_bytes.size()) total += k * size;
      else if (group_units[g] > 1)
        total += static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * extra_bytes[g] / (group_units[g] - 1));
    }
    return total;
  };

  for (const Entry& e : reported) {
    const Folder& c = t.folders[e.copy];
    const Folder& o = t.folders[e.of];
    out.copies.push_back({e.kind, c.source, std::string(c.path), o.source, std::string(o.path), count(e.copy),
                          sum_of(bytes, e.copy), freed(e.copy)});
  }
  std::sort(out.copies.begin(), out.copies.end(), [](const FolderCopy& a, const FolderCopy& b) {
    return std::tie(b.freed_bytes, b.bytes, a.copy_source, a.copy_path, a.of_source, a.of_path) <
           std::tie(a.freed_bytes, a.bytes, b.copy_source, b.copy_path, b.of_source, b.of_path);
  });

  // No copy anywhere: every file a single copy; only the topmost such folder.
  auto all_single = [&](std::uint32_t f) { return count(f) >= 2 && sum_of(singles, f) == count(f); };
  for (std::uint32_t f = 0; f < folder_count; ++f)
    if (all_single(f) && (t.folders[f].parent == no_folder || !all_single(t.folders[f].parent)))
      out.single_copy.push_back({t.folders[f].source, std::string(t.folders[f].path), count(f), sum_of(bytes, f)});
  std::sort(out.single_copy.begin(), out.single_copy.end(), [](const SingleCopyFolder& a, const SingleCopyFolder& b) {
    return std::tie(b.bytes, b.files, a.source, a.path) < std::tie(a.bytes, a.files, b.source, b.path);
  });
  return out;
}

}  // namespace qm
