// Whole folders, found from the file table in one bottom-up pass over the folders.
//
// Every folder a file lies under gets an id; the folders are numbered in
// depth-first order and the files ranked by their own folder's number, so the
// files below any folder are one run of ranks [lo, hi). Counts, sizes and a
// hash of each folder's contents are summed from its own files, then up the
// tree, deepest folders first. With N files, F folders of depth up to d, D
// duplicates and G the largest group:
//   folders and ranks        O(N) hash look-ups, O(N + F log F)
//   "same"                   O(F) buckets, an exact check O(files) per candidate
//   "inside"                 per folder A: O(G·d) candidates, each O(k log G)
//                            for A's k distinct contents
//   topmost                  O(d²) per entry
//   freed bytes              O(files of the copy folder) per reported entry
// Memory beyond the table: three 4-byte words per file (one of them only
// while the files are ranked), one and a bit per duplicate, one per group,
// some hundred bytes per folder.
#include "qm/folder_copies.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace qm {
namespace {

constexpr std::uint32_t none = 0xffffffff;

struct Folder {
  std::uint32_t source = 0;
  std::string_view path;
  std::uint32_t parent = none;
  std::uint32_t depth = 0;  // below its source's root
  std::uint32_t lo = 0, hi = 0;  // ranks of the files below it
  std::uint32_t same_class = none;
  // Sums over the files below it.
  std::uint64_t bytes = 0, dups = 0, singles = 0, hsum = 0, hxor = 0;
  std::uint64_t files() const { return hi - lo; }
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
  std::size_t group_count = 0;
  std::vector<Folder> folders;
  std::vector<std::uint32_t> by_rank;  // rank -> file position
  std::vector<std::uint32_t> home;     // rank -> the folder holding it directly
  // Per group, its duplicates' ranks in order: group_ranks[group_at[g] .. group_at[g + 1]).
  std::vector<std::uint32_t> group_at, group_ranks;

  const ScannedFile& file(std::uint32_t r) const { return files[by_rank[r]]; }
  bool duplicate(const ScannedFile& f) const { return f.label == FileLabel::duplicate && f.group_at < group_count; }
  std::uint32_t group_of(std::uint32_t r) const { return file(r).group_at; }
  std::span<const std::uint32_t> ranks_of(std::uint32_t g) const {
    return std::span(group_ranks).subspan(group_at[g], group_at[g + 1] - group_at[g]);
  }
  bool at_or_below(std::uint32_t a, std::uint32_t f) const {
    for (; a != none; a = folders[a].parent)
      if (a == f) return true;
    return false;
  }
  bool nested(std::uint32_t a, std::uint32_t b) const { return at_or_below(a, b) || at_or_below(b, a); }
  bool holds(std::uint32_t f, std::uint32_t g) const {
    auto rs = ranks_of(g);
    auto it = std::lower_bound(rs.begin(), rs.end(), folders[f].lo);
    return it != rs.end() && *it < folders[f].hi;
  }
  std::vector<std::uint32_t> contents(std::uint32_t f) const {
    std::vector<std::uint32_t> out;
    out.reserve(folders[f].files());
    for (std::uint32_t r = folders[f].lo; r < folders[f].hi; ++r) out.push_back(group_of(r));
    std::sort(out.begin(), out.end());
    return out;
  }
  bool before(std::uint32_t a, std::uint32_t b) const {  // source order, then path bytes
    return std::tie(folders[a].source, folders[a].path) < std::tie(folders[b].source, folders[b].path);
  }
};

// Gives every folder an id (the sources' roots first, by source) and each file
// its own folder; none for a file of an unknown source.
std::vector<std::uint32_t> find_folders(Tables& t, std::span<const std::string> roots) {
  const auto n = static_cast<std::uint32_t>(t.files.size());
  std::vector<std::unordered_map<std::string_view, std::uint32_t>> index(roots.size());
  for (std::uint32_t s = 0; s < roots.size(); ++s) t.folders.push_back({s, roots[s]});
  std::vector<std::uint32_t> home(n, none);
  for (std::uint32_t i = 0; i < n; ++i) {
    const ScannedFile& file = t.files[i];
    const std::uint32_t s = file.source_id;
    if (s >= roots.size()) continue;
    const std::size_t root = trimmed(roots[s]).size();
    std::string_view path = file.path;
    // Up from the file until a folder already known, or the root.
    std::uint32_t below = none;
    for (std::size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
      std::uint32_t id = s;
      bool known = true;
      if (slash != std::string_view::npos && slash > root) {
        auto [it, added] = index[s].try_emplace(path.substr(0, slash), static_cast<std::uint32_t>(t.folders.size()));
        if (added) t.folders.push_back({s, it->first});
        id = it->second;
        known = !added;
      }
      if (below == none) home[i] = id;
      else t.folders[below].parent = id;
      if (known) break;
      below = id;
    }
  }
  for (Folder& f : t.folders)
    if (f.parent != none || f.path != std::string_view(roots[f.source]))
      f.depth = static_cast<std::uint32_t>(std::count(
          f.path.begin() + static_cast<std::ptrdiff_t>(trimmed(roots[f.source]).size()), f.path.end(), '/'));
  return home;
}

// Numbers the folders depth first and ranks the files by their folder's
// number; fills each folder's range of ranks and sums.
void rank_files(Tables& t, const std::vector<std::uint32_t>& home_of_file) {
  const auto folder_count = static_cast<std::uint32_t>(t.folders.size());
  std::vector<std::uint32_t> child_at(folder_count + 1, 0), children(folder_count);
  for (const Folder& f : t.folders)
    if (f.parent != none) ++child_at[f.parent + 1];
  std::partial_sum(child_at.begin(), child_at.end(), child_at.begin());
  {
    std::vector<std::uint32_t> next(child_at.begin(), child_at.end() - 1);
    for (std::uint32_t f = 0; f < folder_count; ++f)
      if (t.folders[f].parent != none) children[next[t.folders[f].parent]++] = f;
  }
  std::vector<std::uint32_t> preorder;  // folders, each before the folders below it
  preorder.reserve(folder_count);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t f = 0; f < folder_count; ++f) {
    if (t.folders[f].parent != none) continue;
    stack.push_back(f);
    while (!stack.empty()) {
      std::uint32_t at = stack.back();
      stack.pop_back();
      preorder.push_back(at);
      for (std::uint32_t c = child_at[at]; c < child_at[at + 1]; ++c) stack.push_back(children[c]);
    }
  }
  std::vector<std::uint32_t> number(folder_count);
  for (std::uint32_t i = 0; i < folder_count; ++i) number[preorder[i]] = i;

  // Counting sort of the files by their folder's number.
  std::vector<std::uint32_t> start(folder_count + 1, 0);
  for (std::uint32_t h : home_of_file)
    if (h != none) ++start[number[h] + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  const std::uint32_t ranked = start.back();
  t.by_rank.resize(ranked);
  t.home.resize(ranked);
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::uint32_t i = 0; i < home_of_file.size(); ++i)
      if (const std::uint32_t h = home_of_file[i]; h != none) {
        const std::uint32_t r = next[number[h]]++;
        t.by_rank[r] = i;
        t.home[r] = h;
      }
  }
  // A folder's own files start its run; the runs of the folders below follow.
  for (std::uint32_t f = 0; f < folder_count; ++f) t.folders[f].lo = t.folders[f].hi = start[number[f]];
  for (std::uint32_t r = 0; r < ranked; ++r) {
    Folder& f = t.folders[t.home[r]];
    const ScannedFile& file = t.file(r);
    const bool dup = t.duplicate(file);
    f.hi = r + 1;
    f.bytes += file.size;
    f.dups += dup;
    f.singles += file.label == FileLabel::single_copy;
    f.hsum += dup ? mix(file.group_at) : 0;
    f.hxor ^= dup ? mix(file.group_at) : 0;
  }
  // Deepest first: each folder's sums and run end go into its parent's.
  for (std::uint32_t i = folder_count; i-- > 0;) {
    const Folder& f = t.folders[preorder[i]];
    if (f.parent == none) continue;
    Folder& p = t.folders[f.parent];
    p.hi = std::max(p.hi, f.hi);
    p.bytes += f.bytes;
    p.dups += f.dups;
    p.singles += f.singles;
    p.hsum += f.hsum;
    p.hxor ^= f.hxor;
  }
  // Each group's duplicates by rank, in rank order.
  t.group_at.assign(t.group_count + 1, 0);
  for (std::uint32_t r = 0; r < ranked; ++r)
    if (t.duplicate(t.file(r))) ++t.group_at[t.group_of(r) + 1];
  std::partial_sum(t.group_at.begin(), t.group_at.end(), t.group_at.begin());
  t.group_ranks.resize(t.group_at.back());
  std::vector<std::uint32_t> next(t.group_at.begin(), t.group_at.end() - 1);
  for (std::uint32_t r = 0; r < ranked; ++r)
    if (t.duplicate(t.file(r))) t.group_ranks[next[t.group_of(r)]++] = r;
}

}  // namespace

WholeFolders whole_folders(const std::vector<ScannedFile>& files,
                           const std::vector<std::vector<std::uint32_t>>& groups,
                           std::span<const std::string> roots, std::span<const std::uint64_t> extra_bytes) {
  WholeFolders out;
  Tables t{files, groups.size(), {}, {}, {}, {}, {}};
  rank_files(t, find_folders(t, roots));
  const auto folder_count = static_cast<std::uint32_t>(t.folders.size());
  const auto& folders = t.folders;

  // Same or inside need two files or more, every one a duplicate; a single
  // copy, a cloud-only or a failed file rules the folder out.
  auto eligible = [&](std::uint32_t f) { return folders[f].files() >= 2 && folders[f].dups == folders[f].files(); };

  std::vector<std::uint32_t> order(folder_count);  // deepest first, then source and path order
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (folders[a].depth != folders[b].depth) return folders[a].depth > folders[b].depth;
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
    if (eligible(f)) buckets[{folders[f].files(), folders[f].hsum, folders[f].hxor}].push_back(f);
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
  buckets.clear();
  // Classes are numbered in bucket order, which the hash decides: put them in
  // the order of their first members, so that entries come out the same way.
  std::sort(classes.begin(), classes.end(), [&](const auto& a, const auto& b) { return t.before(a[0], b[0]); });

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
    const Folder& fa = folders[a];
    std::uint32_t best = none;
    tried.clear();
    for (std::uint32_t m : t.ranks_of(t.group_of(fa.lo))) {
      if (m >= fa.lo && m < fa.hi) continue;
      for (std::uint32_t b = t.home[m]; b != none; b = folders[b].parent) {
        if (t.at_or_below(a, b)) break;      // b and every folder above it hold A
        if (!tried.insert(b).second) break;  // seen from another member, with its ancestors
        if (folders[b].files() < 2 || (fa.same_class != none && folders[b].same_class == fa.same_class)) continue;
        if (!std::all_of(distinct.begin(), distinct.end(), [&](std::uint32_t g) { return t.holds(b, g); })) continue;
        if (best == none || folders[b].depth > folders[best].depth ||
            (folders[b].depth == folders[best].depth && t.before(b, best)))
          best = b;
        break;  // folders above b are shallower
      }
    }
    if (best != none) entries.push_back({FolderCopy::Kind::inside, a, best});
  }

  // Topmost: an entry whose two folders lie at or below a kept entry's two
  // (either way round) is left out; coverers have smaller depths, so come first.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) {
    return folders[x.copy].depth + folders[x.of].depth < folders[y.copy].depth + folders[y.of].depth;
  });
  auto pair_key = [](std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
  };
  std::unordered_set<std::uint64_t> kept;
  std::vector<Entry> reported;
  for (const Entry& e : entries) {
    bool covered = false;
    for (std::uint32_t c = e.copy; c != none && !covered; c = folders[c].parent)
      for (std::uint32_t o = e.of; o != none && !covered; o = folders[o].parent)
        covered = kept.contains(pair_key(c, o));
    if (covered) continue;
    kept.insert(pair_key(e.copy, e.of));
    reported.push_back(e);
  }

  // Freed bytes. A storage unit is one file on the disk: the duplicates of a
  // group with one device and inode (an unknown inode is a unit of its own).
  // Removing a folder frees the units that lie wholly inside it; each unit
  // after a group's first takes, on average, the group's extra bytes over its
  // extra units (exact for hard links, which take none, and for full copies).
  std::vector<bool> linked(t.group_ranks.size(), false);      // by group_ranks place: not its unit's first
  std::unordered_map<std::uint32_t, std::uint32_t> last_rank;  // of a unit with more than one name, by its first's place
  std::vector<std::uint32_t> group_units(groups.size(), 0);
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    const std::uint32_t from = t.group_at[g], to = t.group_at[g + 1];
    for (std::uint32_t i = from; i < to; ++i) {
      const ScannedFile& f = t.file(t.group_ranks[i]);
      std::uint32_t first = i;
      for (std::uint32_t j = from; j < i && f.ino != 0; ++j)
        if (const ScannedFile& e = t.file(t.group_ranks[j]); !linked[j] && e.ino == f.ino && e.dev == f.dev) {
          first = j;
          break;
        }
      if (first == i) {
        ++group_units[g];
      } else {
        linked[i] = true;
        last_rank[first] = t.group_ranks[i];  // ranks ascend within a group
      }
    }
  }
  auto freed = [&](std::uint32_t f) {
    const Folder& fo = folders[f];
    std::uint64_t total = 0;
    for (std::uint32_t r = fo.lo; r < fo.hi; ++r) {
      const ScannedFile& file = t.file(r);
      if (!t.duplicate(file)) continue;
      const std::uint32_t g = file.group_at;
      auto rs = t.ranks_of(g);
      const auto i = static_cast<std::uint32_t>(std::lower_bound(rs.begin(), rs.end(), r) - rs.begin()) + t.group_at[g];
      if (linked[i]) continue;
      if (auto it = last_rank.find(i); it != last_rank.end() && it->second >= fo.hi) continue;
      if (extra_bytes.empty() || g >= extra_bytes.size()) total += file.size;
      else if (group_units[g] > 1) total += extra_bytes[g] / (group_units[g] - 1);
    }
    return total;
  };

  for (const Entry& e : reported) {
    const Folder& c = folders[e.copy];
    const Folder& o = folders[e.of];
    out.copies.push_back({e.kind, c.source, std::string(c.path), o.source, std::string(o.path), c.files(), c.bytes,
                          freed(e.copy)});
  }
  std::sort(out.copies.begin(), out.copies.end(), [](const FolderCopy& a, const FolderCopy& b) {
    return std::tie(b.freed_bytes, b.bytes, a.copy_source, a.copy_path, a.of_source, a.of_path) <
           std::tie(a.freed_bytes, a.bytes, b.copy_source, b.copy_path, b.of_source, b.of_path);
  });

  // No copy anywhere: every file a single copy; only the topmost such folder.
  auto all_single = [&](std::uint32_t f) { return folders[f].files() >= 2 && folders[f].singles == folders[f].files(); };
  for (std::uint32_t f = 0; f < folder_count; ++f)
    if (all_single(f) && (folders[f].parent == none || !all_single(folders[f].parent)))
      out.single_copy.push_back({folders[f].source, std::string(folders[f].path), folders[f].files(), folders[f].bytes});
  std::sort(out.single_copy.begin(), out.single_copy.end(), [](const SingleCopyFolder& a, const SingleCopyFolder& b) {
    return std::tie(b.bytes, b.files, a.source, a.path) < std::tie(a.bytes, a.files, b.source, b.path);
  });
  return out;
}

}  // namespace qm
