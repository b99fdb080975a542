// qm hash PATH...: the BLAKE3 of each path as the scan reads it, printed as b3sum prints.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "qm/hash.h"
#include "qm/text.h"

namespace qm::cli {

namespace {

// b3sum's form: a name holding a backslash or a line break is escaped, and its
// line starts with a backslash.
std::string line_for(const std::string& hash, const std::string& name) {
  std::string shown;
  bool escaped = false;
  for (char c : text::lossy(name)) {
    switch (c) {
      case '\\': shown += "\\\\"; escaped = true; break;
      case '\n': shown += "\\n"; escaped = true; break;
      case '\r': shown += "\\r"; escaped = true; break;
      default: shown += c;
    }
  }
  return (escaped ? "\\" : "") + hash + "  " + shown + "\n";
}

}  // namespace

int hash(Args args) {
  bool options_done = false;
  std::vector<const char*> paths;
  for (const char* arg : args) {
    if (!options_done && std::string_view(arg) == "--")
      options_done = true;
    else
      paths.push_back(arg);
  }
  if (paths.empty()) return usage_error("qm hash needs at least one path.");
  int status = 0;
  for (const char* arg : paths) {
    std::string given = arg;
    struct stat st;
    bool package = ::stat(arg, &st) == 0 && S_ISDIR(st.st_mode);
    Read read = read_candidate(given, package);
    switch (read.outcome) {
      case Read::Outcome::hashed:
        std::fputs(line_for(to_hex(read.hash), given).c_str(), stdout);
        break;
      case Read::Outcome::cloud_only:
        say(given + " is only in the cloud, so it was not read.");
        status = 1;
        break;
      case Read::Outcome::failed:
        say("Quillmoor could not read " + given + ".");
        status = 1;
        break;
    }
  }
  int written = finish_output();
  return status != 0 ? status : written;
}

}  // namespace qm::cli
