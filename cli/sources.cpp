// qm sources: the places the window suggests, as its find_sources command sees them.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "qm/discover.h"

namespace qm::cli {

int sources(Args args) {
  if (!args.empty()) return usage_error("qm sources takes no arguments.");
  const char* home = getenv("HOME");
  std::string out = to_json(discover(home != nullptr ? home : "/"));
  out += '\n';
  std::fputs(out.c_str(), stdout);
  return finish_output();
}

}  // namespace qm::cli
