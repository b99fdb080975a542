/*
 * Keeps the person's skip rules in settings.json and checks rules arriving from the page.
 * rules_from turns a JSON list into ExcludeRule values and serves both the page's requests and
 * read_skipped, so a file and a request pass the same checks. read_skipped turns every failure
 * into a sentence in Skipped::problem rather than an error. write_skipped replaces the file
 * through a temporary sibling and a rename. put_rules writes the one JSON shape used both on disk
 * and in skipped_json's answer to the page.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qm/json.h"
#include "qm/path.h"
#include "qm/scan_outputs.h"
#include "qm/text.h"

namespace qm::app {

namespace {

// Shown when the file reads but its content is not a valid rules list; the rules are then empty.
constexpr const char* damaged =
    "Quillmoor's settings file was damaged, so the skipped folders were forgotten. Add them again.";
constexpr std::size_t settings_size_limit = 4'000'000;

// The rules as a JSON list of {"rule", "kind"}.
void put_rules(json::Writer& w, const std::vector<ExcludeRule>& rules) {
  w.begin_list();
  for (const ExcludeRule& r : rules) {
    w.begin_object();
    w.key("rule").text(r.rule);
    w.key("kind").text(to_text(r.kind));
    w.end_object();
  }
  w.end_list();
}

}  // namespace

Result<std::vector<ExcludeRule>> rules_from(const nlohmann::json& list, std::string_view what) {
  if (!list.is_array()) return fail(std::string(what) + " must be a list.");
  std::vector<ExcludeRule> out;
  for (const nlohmann::json& item : list) {
    const auto rule = item.is_object() ? item.find("rule") : item.end();
    const auto kind = item.is_object() ? item.find("kind") : item.end();
    // One bad item fails the whole list, so the page gets the sentence and no rules from that
    // list.
    if (!item.is_object() || rule == item.end() || !rule->is_string() || kind == item.end() || !kind->is_string() ||
        (*kind != "folder" && *kind != "name"))
      return fail(std::string(what) + " must hold {\"rule\", \"kind\": \"folder\" or \"name\"} objects.");
    const std::string text = rule->get<std::string>();
    // A placeholder failure, replaced on both branches below.
    Result<ExcludeRule> made = fail("");
    if (*kind == "folder") {
      // Only folder rules need an absolute path; name rules are trimmed of surrounding white space
      // first.
      if (!path::is_absolute(text)) return fail("A folder to skip needs its full path, not " + text + ".");
      made = folder_rule(text);
    } else {
      made = name_rule(text::trim_white(text));
    }
    if (!made) return fail(made.error());
    // Repeats are dropped by equality, keeping the first occurrence and the list's order. The
    // linear search makes this quadratic in the list's length.
    if (std::find(out.begin(), out.end(), *made) == out.end()) out.push_back(std::move(*made));
  }
  return out;
}

Skipped read_skipped(const std::string& data) {
  Skipped out;
  const std::string file = path::join(data, settings_file);
  Result<std::string> text = read_report_file(file);
  if (!text) {
    struct stat st;
    // Only a file that does not exist is the quiet case. Any other read failure, including one
    // where lstat fails for another reason, reports a problem.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return out;  // none kept yet
    out.problem = "Quillmoor could not read its settings file " + text::lossy(file) + ": " + text.error() +
                  ". The skipped folders are not used.";
    return out;
  }
  // Parsing without exceptions gives a discarded value on bad JSON, which is not an object. That
  // case and a missing "skipped" key both end as damaged.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  auto list = doc.is_object() ? doc.find("skipped") : doc.end();
  Result<std::vector<ExcludeRule>> rules =
      list != doc.end() ? rules_from(*list, "skipped") : Result<std::vector<ExcludeRule>>(fail(""));
  if (!rules) {
    out.problem = damaged;
    return out;
  }
  out.rules = std::move(*rules);
  return out;
}

Result<void> write_skipped(const std::string& data, const std::vector<ExcludeRule>& rules) {
  if (Result<void> made = make_private_folder(data); !made)
    return fail("Quillmoor could not keep the skipped folders: " + made.error() + ".");
  json::Writer w(json::Layout::pretty);
  w.begin_object();
  w.key("skipped");
  put_rules(w, rules);
  w.end_object();
  std::string text = w.take() + "\n";
  // Written beside and renamed over: a crash leaves the old file or the new one.
  std::string temp = path::join(data, std::string(settings_file) + ".XXXXXX");
  // mkostemp replaces the six X's with a unique name in the same folder, so the rename below stays
  // within one file system.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  auto failed = [&](int err) -> Result<void> {
    return fail("Quillmoor could not keep the skipped folders in " + text::lossy(data) + ": " + std::strerror(err) + ".");
  };
  if (fd < 0) return failed(errno);
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  // Loops over short writes and EINTR; a write of zero bytes is taken as a full disk.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temp.c_str());
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename so the new name does not point at unwritten data. Each failure
  // after mkostemp unlinks the temporary file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(err);
  }
  if (::rename(temp.c_str(), path::join(data, settings_file).c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(err);
  }
  return {};
}

std::string skipped_json(const Skipped& skipped) {
  json::Writer w;
  w.begin_object();
  w.key("rules");
  put_rules(w, skipped.rules);
  w.key("problem");
  // The page gets null rather than an empty string when there is no problem.
  if (skipped.problem.empty()) w.null();
  else w.text(skipped.problem);
  w.end_object();
  return w.take();
}

}  // namespace qm::app
