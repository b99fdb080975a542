// report.json: the report's records written and read back through one table
// of members per record, so a member's key and order are named once.
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "qm/json.h"
#include "qm/report.h"

namespace qm {

namespace {

// ---- The members of each record, in the file's order ----

template <class R, class T>
struct Member {
  // The JSON key the member is written under and read from.
  std::string_view key;
  // A pointer to the record's data member; put and Reader::get choose their overload by its type
  // T.
  T R::*at;
  bool added = false;  // newer than the format: older files lack it
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view key, T R::*at) {
  // An ordinary member, which must be present when reading.
  return {key, at};
}

// A member added to the format later: always written, and a report.json from
// before it, which lacks it, reads as its default.
template <class R, class T>
constexpr Member<R, T> added(std::string_view key, T R::*at) {
  // The flag changes reading only; put writes every member whether added or not.
  return {key, at, true};
}

// Declared but never defined, so only the types given a specialization below have a list.
template <class R>
struct Members;  // a record's `list`: a tuple of Member

// Record picks the object overloads of put and Reader::get, leaving strings, numbers, flags, lists
// and optionals to their own overloads.
template <class R>
concept Record = requires { Members<R>::list; };

template <>
struct Members<ReportOptions> {
  // Each tuple's order is the order of keys in the written object and the order in which reading
  // checks them.
  static constexpr auto list = std::tuple{
      member("hash_all", &ReportOptions::hash_all),
      member("threads", &ReportOptions::threads),
      member("usd_per_gb_year", &ReportOptions::usd_per_gb_year),
  };
};

template <>
struct Members<SourceReport> {
  using S = SourceReport;
  static constexpr auto list = std::tuple{
      member("id", &S::id),
      member("name", &S::name),
      member("kind", &S::kind),
      member("root", &S::root),
      member("files", &S::files),
      member("bytes", &S::bytes),
      member("photos", &S::photos),
      member("videos", &S::videos),
      member("documents", &S::documents),
      member("other", &S::other),
      member("sidecars", &S::sidecars),
      member("empty", &S::empty),
      member("junk", &S::junk),
      member("software_folders", &S::software_folders),
      member("code_projects", &S::code_projects),
      member("unreadable", &S::unreadable),
      member("duplicates", &S::duplicates),
      member("duplicates_within", &S::duplicates_within),
      member("single_copy", &S::single_copy),
      member("cloud_only", &S::cloud_only),
      member("failed", &S::failed),
  };
};

template <>
struct Members<Totals> {
  static constexpr auto list = std::tuple{
      member("files", &Totals::files),
      member("bytes", &Totals::bytes),
      member("photos", &Totals::photos),
      member("videos", &Totals::videos),
      member("documents", &Totals::documents),
      member("other", &Totals::other),
      member("hashed", &Totals::hashed),
      member("duplicate_files", &Totals::duplicate_files),
      member("single_copy_files", &Totals::single_copy_files),
      member("cloud_only_files", &Totals::cloud_only_files),
      member("failed_files", &Totals::failed_files),
  };
};

template <>
struct Members<Duplicates> {
  static constexpr auto list = std::tuple{
      member("groups", &Duplicates::groups),
      member("cross_source_groups", &Duplicates::cross_source_groups),
      member("extra_copies", &Duplicates::extra_copies),
      member("extra_bytes", &Duplicates::extra_bytes),
      member("extra_gb", &Duplicates::extra_gb),
      member("usd_per_year", &Duplicates::usd_per_year),
  };
};

template <>
struct Members<SingleCopy> {
  static constexpr auto list = std::tuple{
      member("files", &SingleCopy::files),
      member("bytes", &SingleCopy::bytes),
      member("gb", &SingleCopy::gb),
  };
};

template <>
struct Members<Gap> {
  static constexpr auto list = std::tuple{
      member("from", &Gap::from),
      member("to", &Gap::to),
      member("only_in_from", &Gap::only_in_from),
      member("in_both", &Gap::in_both),
  };
};

template <>
struct Members<SamplePair> {
  static constexpr auto list = std::tuple{
      member("source_a", &SamplePair::source_a),
      member("path_a", &SamplePair::path_a),
      member("source_b", &SamplePair::source_b),
      member("path_b", &SamplePair::path_b),
      member("size", &SamplePair::size),
      member("copies", &SamplePair::copies),
      member("kind", &SamplePair::kind),
  };
};

template <>
struct Members<UnreadablePath> {
  static constexpr auto list = std::tuple{
      member("source", &UnreadablePath::source),
      member("path", &UnreadablePath::path),
      member("reason", &UnreadablePath::reason),
  };
};

template <>
struct Members<FolderCopyReport> {
  using F = FolderCopyReport;
  static constexpr auto list = std::tuple{
      member("kind", &F::kind),
      member("copy_source", &F::copy_source),
      member("copy_path", &F::copy_path),
      member("of_source", &F::of_source),
      member("of_path", &F::of_path),
      member("files", &F::files),
      member("bytes", &F::bytes),
      member("freed_bytes", &F::freed_bytes),
  };
};

template <>
struct Members<SingleCopyFolderReport> {
  using F = SingleCopyFolderReport;
  static constexpr auto list = std::tuple{
      member("source", &F::source),
      member("path", &F::path),
      member("files", &F::files),
      member("bytes", &F::bytes),
  };
};

template <>
struct Members<ExcludedReport> {
  static constexpr auto list = std::tuple{
      member("rule", &ExcludedReport::rule),
      member("kind", &ExcludedReport::kind),
      member("left_out", &ExcludedReport::left_out),
  };
};

template <>
struct Members<Tally> {
  static constexpr auto list = std::tuple{
      member("files", &Tally::files),
      member("bytes", &Tally::bytes),
  };
};

template <>
struct Members<SinceReport> {
  using S = SinceReport;
  static constexpr auto list = std::tuple{
      member("previous", &S::previous),
      member("places", &S::places),
      member("added", &S::added),
      member("removed", &S::removed),
      member("moved", &S::moved),
      member("changed", &S::changed),
      member("lost", &S::lost),
      member("lost_paths", &S::lost_paths),
      member("copies_removed", &S::copies_removed),
      member("extra_bytes_before", &S::extra_bytes_before),
      member("extra_bytes_now", &S::extra_bytes_now),
  };
};

template <>
struct Members<Report> {
  // schema_version comes first and is also checked by parse_report before this table is read. The
  // five added members at the end may be absent from an older file.
  static constexpr auto list = std::tuple{
      member("schema_version", &Report::schema_version),
      member("generator", &Report::generator),
      member("generator_version", &Report::generator_version),
      member("generated_at", &Report::generated_at),
      member("options", &Report::options),
      member("sources", &Report::sources),
      member("totals", &Report::totals),
      member("duplicates", &Report::duplicates),
      member("single_copy", &Report::single_copy),
      member("gap_map", &Report::gap_map),
      member("sample_pairs", &Report::sample_pairs),
      member("suggestions", &Report::suggestions),
      member("accounted", &Report::accounted),
      member("notes", &Report::notes),
      added("unreadable_paths", &Report::unreadable_paths),
      added("folder_copies", &Report::folder_copies),
      added("single_copy_folders", &Report::single_copy_folders),
      added("since", &Report::since),
      added("excluded", &Report::excluded),
  };
};

template <class R, class F>
void each_member(F&& f) {
  // std::apply unpacks the tuple, and the comma fold calls f on each Member left to right, so
  // writing and reading both follow the table.
  std::apply([&](const auto&... m) { (f(m), ...); }, Members<R>::list);
}

// ---- Writing ----

void put(json::Writer& w, const std::string& v) { w.text(v); }
// Each C++ type of a member maps to one writer call: text for strings, count for unsigned 64-bit,
// number for double and flag for bool.
void put(json::Writer& w, std::uint64_t v) { w.count(v); }
void put(json::Writer& w, double v) { w.number(v); }
void put(json::Writer& w, bool v) { w.flag(v); }

// Declared ahead because the optional and list overloads call it, and it in turn calls them for
// nested members.
template <Record R>
void put(json::Writer& w, const R& record);

template <Record R>
void put(json::Writer& w, const std::optional<R>& record) {
  // An empty optional is written as null, which Reader reads back as an empty optional.
  if (record) put(w, *record);
  else w.null();
}

template <class T>
void put(json::Writer& w, const std::vector<T>& list) {
  // Items use whichever put overload matches T, and an empty vector is written as an empty list.
  w.begin_list();
  for (const T& item : list) put(w, item);
  w.end_list();
}

template <Record R>
void put(json::Writer& w, const R& record) {
  w.begin_object();
  each_member<R>([&](const auto& m) {
    w.key(m.key);
    // record.*m.at selects the member through its pointer. Every member is written, added or not,
    // under the key the table names.
    put(w, record.*m.at);
  });
  w.end_object();
}

// Shared by to_json and to_compact_json, which differ only in layout.
std::string write_report(const Report& r, json::Layout layout) {
  json::Writer w(layout);
  put(w, r);
  return w.take();
}

// ---- Reading ----

// Each value read names its member's path in its sentence when the member is
// missing or of the wrong type; the first such sentence is kept.
using Json = nlohmann::json;

// For example, not_report("it is empty") gives This is not a Quillmoor report: it is empty.
std::string not_report(std::string_view why) {
  return "This is not a Quillmoor report: " + std::string(why) + ".";
}

// Holds the first failure. Once error is set, find returns null, so no later member is read and
// the sentence is not overwritten.
struct Reader {
  std::string error;

  void wrong(const std::string& path, std::string_view what) {
    error = not_report("the member " + path + " is not " + std::string(what));
  }
  // The member `key` of `obj`, or null (the error set) when it is missing.
  const Json* find(const Json& obj, const std::string& path, std::string_view key) {
    if (!error.empty()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) {
      error = not_report("the member " + path + " is missing");
      return nullptr;
    }
    // The pointer is into the parsed document and stays valid only as long as that document does.
    return &*it;
  }

  void get(const Json& j, const std::string& path, std::string& v) {
    // path names the member as it appears in the file, for example sources[2].name.
    if (!j.is_string()) return wrong(path, "text");
    v = j.get<std::string>();
  }
  void get(const Json& j, const std::string& path, std::uint64_t& v) {
    // nlohmann stores non-negative integers as unsigned, so -1 and 3.5 both fail here as not a
    // count.
    if (!j.is_number_unsigned()) return wrong(path, "a count");
    v = j.get<std::uint64_t>();
  }
  // Our writer prints NaN and infinities as null; they read back as NaN.
  void get(const Json& j, const std::string& path, double& v) {
    if (j.is_null()) {
      v = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    // Integers are accepted too and read as their double value.
    if (!j.is_number()) return wrong(path, "a number");
    v = j.get<double>();
  }
  void get(const Json& j, const std::string& path, bool& v) {
    if (!j.is_boolean()) return wrong(path, "true or false");
    v = j.get<bool>();
  }
  template <Record R>
  void get(const Json& j, const std::string& path, R& record) {
    if (!j.is_object()) return wrong(path, "an object");
    // The dot is added here so that nested paths read like totals.files.
    fill(j, path + ".", record);
  }
  // A record that may be null.
  template <Record R>
  void get(const Json& j, const std::string& path, std::optional<R>& record) {
    // For example, "since": null leaves since empty, while any other non-object value is an error.
    if (j.is_null()) return record.reset();
    if (!j.is_object()) return wrong(path, "an object or null");
    get(j, path, record.emplace());
  }
  // A list of records is checked to hold objects only before any is read.
  template <class T>
  void get(const Json& j, const std::string& path, std::vector<T>& list) {
    if (!j.is_array()) return wrong(path, "a list");
    // Every item is checked before any is read, so a list of records with a bad entry adds nothing
    // to list. The error then names the first bad index, such as sources[3].
    if constexpr (Record<T>) {
      for (std::size_t i = 0; i < j.size(); ++i)
        if (!j[i].is_object()) return wrong(path + "[" + std::to_string(i) + "]", "an object");
    }
    // Items are appended to list, and reading stops after the first one that sets error.
    for (std::size_t i = 0; i < j.size() && error.empty(); ++i)
      get(j[i], path + "[" + std::to_string(i) + "]", list.emplace_back());
  }

  // Reads the members of `record` from the object `obj`; `prefix` is the
  // object's path with its dot, empty at the top.
  template <Record R>
  void fill(const Json& obj, const std::string& prefix, R& record) {
    each_member<R>([&](const auto& m) {
      // An added member absent from obj keeps its default. One that is present is still checked
      // for its type, and a missing ordinary member sets error.
      if (m.added && !obj.contains(m.key)) return;
      std::string path = prefix + std::string(m.key);
      if (const Json* j = find(obj, path, m.key)) get(*j, path, record.*m.at);
    });
  }
};

}  // namespace

// Writes one SinceReport compactly through the same table the report's since member uses.
std::string since_json(const SinceReport& since) {
  json::Writer w(json::Layout::compact);
  put(w, since);
  return w.take();
}

// Pretty and compact output differ only in layout; keys and their order come from the table.
Result<std::string> Report::to_json() const { return write_report(*this, json::Layout::pretty); }

Result<std::string> Report::to_compact_json() const { return write_report(*this, json::Layout::compact); }

Result<Report> parse_report(std::string_view json_text) {
  // Blank or whitespace-only text is caught before parsing, so it gets its own sentence rather
  // than the invalid JSON one.
  if (json_text.find_first_not_of(" \t\n\r") == std::string_view::npos) return fail(not_report("it is empty"));
  // With allow_exceptions set to false, nlohmann returns a discarded value for bad JSON instead of
  // throwing.
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return fail(not_report("it is not valid JSON"));
  if (!doc.is_object()) return fail(not_report("it is not a JSON object"));

  Report r;
  // The version is checked by hand before fill, so a report of another version gets this message
  // rather than an error about some member it lacks. r's default schema_version is the only
  // version accepted.
  auto version = doc.find("schema_version");
  if (version == doc.end() || !version->is_string())
    return fail(not_report("it has no schema_version text"));
  if (version->get<std::string>() != r.schema_version)
    return fail("This report has schema version " + version->get<std::string>() +
                ", and Quillmoor reads version " + r.schema_version + " only.");

  Reader rd;
  // The empty prefix makes top-level paths bare keys such as totals, and nested ones such as
  // totals.files.
  rd.fill(doc, "", r);
  // On any error the partly filled r is dropped.
  if (!rd.error.empty()) return fail(rd.error);
  return r;
}

}  // namespace qm
