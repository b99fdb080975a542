// qm: the command line of the Quillmoor engine.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "qm/platform.h"
#include "qm/report.h"
#include "qm/text.h"

namespace qm::cli {

// The full command list, printed to standard output by qm help, qm --help and qm -h, and to
// standard error when qm is run with no command or an unknown one.
static constexpr std::string_view usage_text =
    "usage: qm COMMAND [ARGS]\n"
    "\n"
    "  compare OLD NEW [--json]\n"
    "                  what changed between two kept scans: added, removed, moved, changed, lost\n"
    "  describe PATH   how Quillmoor sees PATH as a source, as one line of JSON\n"
    "  hash PATH...    the BLAKE3 of each file or package, as b3sum prints it\n"
    "  render FILE|SCAN_FOLDER [--format json|md|html|sentences]\n"
    "                  a report.json rendered again (default md)\n"
    "  groups SCAN_FOLDER [--json | --csv]\n"
    "                  the sets of identical files in a kept scan, most space freed first\n"
    "  sources         the places suggested for scanning (home folder from HOME), as one line of JSON\n"
    "  scan [--name NAME] PATH [[--name NAME] PATH ...] [--out DIR] [--json] [--quiet]\n"
    "       [--threads N] [--hash-all] [--usd-per-gb-year X] [--sample-limit N] [--no-cache]\n"
    "       [--exclude FOLDER] [--exclude-name PATTERN]\n"
    "                  scan the places and write the report into a dated folder in DIR,\n"
    "                  or in the scans folder of Quillmoor's data folder as the window does;\n"
    "                  digests of unchanged files come from the data folder's cache unless --no-cache\n"
    "  scans           the scan folders kept in Quillmoor's data folder, newest first\n"
    "  help [COMMAND]  this text, or what one command does and its options\n"
    "\n"
    "qm --version prints the version. COMMAND --help prints that command's help.\n";

// Where scans are kept, said in the help of the commands that write or list them.
#define QM_SCANS_FOLDER                                                                          \
  "Scans are kept in $XDG_DATA_HOME/app.quillmoor.Quillmoor/scans (by default\n"                 \
  "~/.local/share/app.quillmoor.Quillmoor/scans), one folder per scan named after its time;\n"   \
  "a later scan of the same second gets -2, -3 after the name. None is ever replaced.\n"

// One row of the command table: main looks a command up by name, runs it with its arguments and
// returns what run returns as the process's exit status.
struct Command {
  std::string_view name;
  // Takes the arguments after the command name, already split by split_values, and returns the
  // exit status, such as 0 when done, 1 on failure and 2 for a usage error.
  int (*run)(Args);
  // The full help text; its part up to the first empty line is also the usage that usage_error
  // prints.
  std::string_view help;
  // The options that take the next argument as their value, each followed by a space.
  std::string_view value_options = "";
};

// help has no row here: main and help() handle it before find is called, and its text is
// help_help.
static constexpr Command commands[] = {
    {"describe", describe,
     "usage: qm describe PATH\n"
     "\n"
     "How Quillmoor sees PATH as a source, as the window's describe command answers:\n"
     "one line of JSON with its name, kind, path and whether it can be read.\n"},
    {"hash", hash,
     "usage: qm hash PATH...\n"
     "\n"
     "The BLAKE3 of each file, read as a scan reads it, one line each as b3sum prints\n"
     "it. A folder is hashed whole, as a scan reads a package such as a Photos library.\n"
     "Files only in the cloud are not read. After --, every argument is a path.\n"},
    {"render", render,
     "usage: qm render FILE|SCAN_FOLDER [--format json|md|html|sentences]\n"
     "\n"
     "A report.json from a scan folder rendered again on standard output. Given a\n"
     "scan folder, its report.json is read.\n"
     "\n"
     "  --format md         the Markdown report (the default)\n"
     "  --format html       the HTML report\n"
     "  --format json       the report as JSON again\n"
     "  --format sentences  the headline, kinds and findings as one line of JSON\n",
     "--format "},
    {"compare", compare,
     "usage: qm compare OLD_SCAN_FOLDER NEW_SCAN_FOLDER [--json]\n"
     "\n"
     "What changed between two kept scans, read from their catalogues; nothing is\n"
     "changed. Only the places both scans looked at (the same root) are compared, so\n"
     "a place scanned once is never counted as removed. Each file of those places is\n"
     "unchanged, changed (same path, other size, time or content), moved (its path is\n"
     "gone and the same file is at another path: the same inode, the same content, or,\n"
     "for a file neither scan read, the same name, size and time), added or removed.\n"
     "A removed file whose content is nowhere in those places now is lost: the\n"
     "largest lost files are named.\n"
     "\n"
     "  (default)  the sentences: what was added, removed, moved and changed, what\n"
     "             removing copies freed, and whether any file lost its last copy;\n"
     "             then the other lost files, one a line\n"
     "  --json     one line of JSON: {previous, places, added, removed, moved, changed,\n"
     "             lost, lost_paths, copies_removed, extra_bytes_before, extra_bytes_now},\n"
     "             each count as {files, bytes}\n"
     "\n"
     "Exits with 0 when done, 1 when a folder is missing, its scan unfinished or its\n"
     "catalogue damaged or of another kind (one sentence on standard error), 2 for a\n"
     "wrong option.\n",
     ""},
    {"groups", groups,
     "usage: qm groups SCAN_FOLDER [--json | --csv]\n"
     "\n"
     "Every set of identical files in a kept scan, read from the scan folder's\n"
     "catalogue.sqlite; nothing is changed. The set whose extra copies free the most\n"
     "space comes first, then by digest. Each set's first path is the copy the report\n"
     "keeps, the others its extra copies; copies that share storage (hard links,\n"
     "clones) free it once.\n"
     "\n"
     "  (default)  a paragraph per set: how many copies of what size, and what\n"
     "             removing the extra ones frees; then its paths, one a line, in their\n"
     "             own bytes (also those that are not UTF-8), with control characters\n"
     "             such as a line break shown as escapes (\\n, \\e). On a terminal,\n"
     "             bytes that are not UTF-8 show as U+FFFD.\n"
     "  --json     one JSON object per set and line: {\"digest\", \"size\", \"paths\",\n"
     "             \"freed_bytes\"}; nothing when there are no copies\n"
     "  --csv      the header digest,size,freed_bytes,path, then a row per file rather\n"
     "             than per set, so each path is a field of its own; a set's rows come\n"
     "             together, the copy kept first. RFC 4180: a field with a comma,\n"
     "             quote or line break in quotes; lines end in CRLF.\n"
     "\n"
     "JSON and CSV are UTF-8: there, bytes of a path that are not UTF-8 show as\n"
     "U+FFFD, and on a terminal control characters are escaped too. A scan kept by\n"
     "an older Quillmoor did not record what removing copies frees: each extra copy\n"
     "is then counted at its full size, and a note on standard error says so.\n"},
    {"sources", sources,
     "usage: qm sources\n"
     "\n"
     "The places the window suggests for scanning, found under the home folder named\n"
     "by HOME, as one line of JSON.\n"},
    {"scan", scan,
     "usage: qm scan [--name NAME] PATH [[--name NAME] PATH ...] [OPTIONS]\n"
     "\n"
     "Scans the places, finds the files that exist twice and the files that exist in\n"
     "one place only, and writes report.json, report.md, report.html and\n"
     "catalogue.sqlite into a folder named after the scan's time. Prints the findings;\n"
     "what changed since the newest earlier scan in the same folder of a place of\n"
     "these (files added, removed, moved and changed, and whether any file lost its\n"
     "last copy: see qm help compare); the three largest whole folders (folders that\n"
     "copy another, lie inside another or hold files that exist nowhere else); and\n"
     "the report's path. Nothing in the places is changed. Ctrl-C stops the scan.\n"
     "\n"
     "  --name NAME            the name of the PATH after it (default: one the path suggests)\n"
     "  --out DIR              write the scan folder into DIR instead of the scans folder\n"
     "  --json                 print the window's outcome as one line of JSON instead\n"
     "  --quiet                no progress line on the terminal\n"
     "  --threads N            how many workers list and read (0, the default: half the\n"
     "                         processors)\n"
     "  --hash-all             read every file, also those whose size no other file has\n"
     "  --usd-per-gb-year X    the storage price the yearly cost is counted with (0.25)\n"
     "  --sample-limit N       how many pairs of copies the report shows (10)\n"
     "  --no-cache             read every file again, and keep no digests for next time\n"
     "  --exclude FOLDER       leave FOLDER out wherever it lies in a place: never opened,\n"
     "                         never counted (a place inside it is still scanned); repeatable\n"
     "  --exclude-name PATTERN leave out every file and folder of that name; * and ? are\n"
     "                         wildcards, letter case does not matter; repeatable\n"
     "  --                     what follows is a path, even when it starts with -\n"
     "\n"
     "Exits with status 0 when done, 1 when the scan failed (one sentence on standard\n"
     "error), 2 for a wrong option, 3 when the scan finished but some folders could\n"
     "not be read (standard error and the report name them), 130 when Ctrl-C\n"
     "stopped it (143 for SIGTERM).\n"
     "\n" QM_SCANS_FOLDER "qm scans lists them.\n",
     "--name --out --threads --usd-per-gb-year --sample-limit --exclude --exclude-name "},
    {"scans", scans,
     "usage: qm scans\n"
     "\n"
     "The scan folders kept in Quillmoor's data folder, newest first: each one's name,\n"
     "its sources, files and extra copies, and its report.html.\n"
     "\n" QM_SCANS_FOLDER},
};

// The help of help itself, printed by qm help help, since help has no row in commands.
static constexpr std::string_view help_help =
    "usage: qm help [COMMAND]\n"
    "\n"
    "What qm's commands are, or what one command does and its options.\n";

// The command being run, so that a usage error shows that command's usage.
static const Command* current = nullptr;

// Prints a usage to standard error and returns 2, the status for a wrong option or argument; which
// usage depends on whether main has set current yet.
int usage_error() {
  if (current == nullptr) {
    // The literal ends in a null character, so data() can be passed to fputs.
    std::fputs(usage_text.data(), stderr);
    return 2;
  }
  // Its help up to the first empty line: the usage lines alone.
  std::string_view help = current->help;
  // find gives the first newline of the empty line, and adding 1 keeps that newline, so for
  // describe the text is "usage: qm describe PATH\n". Without an empty line, npos + 1 wraps to 0
  // and the substring is empty.
  std::string text(help.substr(0, help.find("\n\n") + 1));
  text += "Run qm help " + std::string(current->name) + " for what it does and its options.\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

// The reason comes first, on its own line, then the usage; the status is still 2.
int usage_error(std::string_view why) {
  say(why);
  return usage_error();
}

// The sentence passes through text::for_terminal before the newline is added, so the final newline
// is not itself escaped and still ends the line.
void say(std::string_view sentence) {
  std::string line = text::for_terminal(sentence);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Status 1 is for a failure at run time, kept apart from the 2 that usage_error gives for wrong
// arguments.
int failed(std::string_view sentence) {
  say(sentence);
  return 1;
}

// Flushes standard output and turns any write failure into status 1 with a sentence on standard
// error, so a full disk or a closed pipe is not reported as success.
int finish_output() {
  // Cleared first so that a leftover errno from an earlier call is not reported as the cause.
  errno = 0;
  // ferror catches an earlier fwrite or fputs that already failed, even when this flush itself
  // succeeds.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  int err = errno;
  // If the failure left errno at 0, this fallback text is used instead of strerror(0).
  std::string why = err != 0 ? std::strerror(err) : "the output was closed";
  return failed("Quillmoor could not write its output: " + why + ".");
}

namespace {

// Both spellings count, both as the first argument to qm and among a command's arguments.
bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Whether the arguments after a command ask for its help: --help or -h where an
// option may stand, that is not as an option's value and not after "--".
bool asks_for_help(const Command& c, Args args) {
  // Runs on the arguments after split_values, so --opt=value has already become two arguments
  // here.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // After --, a --help is a path or value, never a request for help.
    if (arg == "--") return false;
    if (is_help(arg)) return true;
    // A value-taking option skips the next argument, so in qm scan --name -h /data the -h is a
    // name. The lookup adds a space, so --exclude does not match inside --exclude-name; only
    // arguments starting with -- are looked up.
    if (arg.starts_with("--") && c.value_options.find(std::string(arg) + " ") != std::string_view::npos) ++i;
  }
  return false;
}

// Writes the whole text with fwrite, so it need not end in a null character, then returns
// finish_output's status.
int print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return finish_output();
}

// `--opt=value` as the two arguments `--opt value`, for the options that take
// a value; nothing after "--" is touched.
std::vector<std::string> split_values(const Command& c, Args args) {
  // Holds owned strings because an argument may be cut in two; main keeps them alive while the
  // command runs.
  std::vector<std::string> out;
  bool options_done = false;
  for (std::string_view arg : args) {
    // The first = splits: --name=a=b becomes --name and a=b.
    std::size_t eq = arg.find('=');
    // Only options listed in value_options are split, so for compare, whose list is empty,
    // --json=x stays one argument for the command to judge.
    if (!options_done && arg.starts_with("--") && eq != std::string_view::npos &&
        c.value_options.find(std::string(arg.substr(0, eq)) + " ") != std::string_view::npos) {
      out.emplace_back(arg.substr(0, eq));
      out.emplace_back(arg.substr(eq + 1));
      continue;
    }
    // The -- itself is kept, so the command still sees where its options end.
    if (arg == "--") options_done = true;
    out.emplace_back(arg);
  }
  return out;
}

// A linear search over the command table; nullptr when no row has that name.
const Command* find(std::string_view name) {
  for (const Command& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

// Serves qm help, qm --help and qm -h, with the arguments after that word; qm --help scan prints
// scan's help just as qm help scan does.
int help(Args args) {
  if (args.empty()) return print(usage_text);
  // current is still nullptr here, so the usage printed after the reason is the full command list.
  if (args.size() > 1) return usage_error("qm help takes one command.");
  std::string_view name = args[0];
  if (name == "help") return print(help_help);
  const Command* c = find(name);
  if (!c) return usage_error("qm has no command called " + std::string(name) + ".");
  return print(c->help);
}

}  // namespace

}  // namespace qm::cli

int main(int argc, char** argv) {
  using namespace qm::cli;
  qm::platform::return_freed_memory();
  // With no command, current is nullptr and the full usage goes to standard error with status 2.
  if (argc < 2) return usage_error();
  std::string_view name = argv[1];
  // Args covers the arguments after the program and command names; argc - 2 is at least 0 here
  // because argc is at least 2.
  Args args(argv + 2, argc - 2);
  // The version comes from the generator_version field of a default-constructed Report.
  if (name == "--version") return print("qm (Quillmoor) " + qm::Report{}.generator_version + "\n");
  // --version, help, --help and -h are recognised only as the first argument, before any command
  // lookup.
  if (name == "help" || is_help(name)) return help(args);
  const Command* c = find(name);
  if (!c) return usage_error("qm has no command called " + std::string(name) + ".");
  // Set before any of the command's code runs, so each usage_error after this point prints this
  // command's usage instead of the full list.
  current = c;
  // split owns the strings that given points into and is not changed again, so those pointers stay
  // valid until the command returns.
  std::vector<std::string> split = split_values(*c, args);
  std::vector<char*> pointers;
  for (std::string& arg : split) pointers.push_back(arg.data());
  Args given(pointers.data(), pointers.size());
  // Help is looked for after splitting, so qm scan --name=-h /data treats -h as a name and runs
  // the scan, while qm scan /data --help prints scan's help.
  if (asks_for_help(*c, given)) return print(c->help);
  // The command's own return value becomes the process's exit status.
  return c->run(given);
}
