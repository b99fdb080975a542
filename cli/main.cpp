// qm: the command line of the Quillmoor engine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.h"
#include "qm/text.h"

namespace qm::cli {

static constexpr std::string_view usage_text =
    "usage: qm COMMAND [ARGS]\n"
    "\n"
    "  describe PATH   how Quillmoor sees PATH as a source, as one line of JSON\n"
    "  hash PATH...    the BLAKE3 of each file or package, as b3sum prints it\n"
    "  render FILE [--format json|md|html|sentences]\n"
    "                  a report.json rendered again (default md)\n"
    "  sources         the places suggested for scanning (home folder from HOME), as one line of JSON\n"
    "  scan [--name NAME] PATH [[--name NAME] PATH ...] [--out DIR] [--json] [--quiet]\n"
    "       [--threads N] [--hash-all] [--usd-per-gb-year X] [--sample-limit N] [--no-cache]\n"
    "                  scan the places and write the report into a dated folder in DIR,\n"
    "                  or in the scans folder of Quillmoor's data folder as the window does;\n"
    "                  digests of unchanged files come from the data folder's cache unless --no-cache\n"
    "  scans           the scan folders kept in Quillmoor's data folder, newest first\n";

int usage_error() {
  std::fputs(usage_text.data(), stderr);
  return 2;
}

int usage_error(std::string_view why) {
  say(why);
  return usage_error();
}

void say(std::string_view sentence) {
  std::string line = text::for_terminal(sentence);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

int failed(std::string_view sentence) {
  say(sentence);
  return 1;
}

int finish_output() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  int err = errno;
  std::string why = err != 0 ? std::strerror(err) : "the output was closed";
  return failed("Quillmoor could not write its output: " + why + ".");
}

struct Command {
  std::string_view name;
  int (*run)(Args);
};

static constexpr Command commands[] = {
    {"describe", describe},
    {"hash", hash},
    {"render", render},
    {"sources", sources},
    {"scan", scan},
    {"scans", scans},
};

}  // namespace qm::cli

int main(int argc, char** argv) {
  using namespace qm::cli;
  if (argc < 2) return usage_error();
  std::string_view name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") {
    std::fputs(usage_text.data(), stdout);
    return finish_output();
  }
  for (const Command& c : commands)
    if (c.name == name) return c.run(Args(argv + 2, argc - 2));
  return usage_error("qm has no command called " + std::string(name) + ".");
}
