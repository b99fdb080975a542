// qm hash PATH...: the BLAKE3 of each path as the scan reads it, printed as b3sum prints.
#include <sys/stat.h>

#include <cerrno>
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
    bool found = ::stat(arg, &st) == 0;
    bool package = found && S_ISDIR(st.st_mode);
    if (found && !package && !S_ISREG(st.st_mode)) {
      status = failed("Quillmoor could not read " + given + ", because it is neither a file nor a folder.");
      continue;
    }
    auto read = read_path(given, package);
    if (read) {
      std::fputs(line_for(to_hex(*read), given).c_str(), stdout);
    } else if (read.error().os_error == EDEADLK) {
      status = failed(given + " is only in the cloud, so it was not read.");
    } else {
      status = failed("Quillmoor could not read " + given + ": " + read.error().message + ".");
    }
  }
  int written = finish_output();
  return status != 0 ? status : written;
}

}  // namespace qm::cli
