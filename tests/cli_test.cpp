// qm's own safety: names and paths become text, control characters never reach
// the terminal raw, every bad argument gets its sentence, and lost output is an error.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qm/text.h"
#include "support.h"
#include "time_left.h"

namespace {

using namespace qm;
using qm::test::run_qm;
using qm::test::TempDir;

const std::string usage_start = "usage: qm COMMAND [ARGS]\n";

// The first line of a command's stderr; the rest must be the usage.
std::string first_line(const std::string& err) { return err.substr(0, err.find('\n')); }

// Returns the one entry in parent and records a test failure when there are zero or several
// entries. On zero it returns an empty string, so callers can ASSERT on it. With several it
// returns whichever entry the iterator gives first. Callers use it to find the single run folder
// that a scan created under --out.
std::string only_dir(const std::string& parent) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(parent)) found.push_back(e.path().string());
  EXPECT_EQ(found.size(), 1u) << parent;
  return found.empty() ? std::string() : found[0];
}

// Runs sql and returns column 0 of the first row as text. It returns an empty string if preparing
// fails or no row comes back. sqlite3_finalize accepts the null statement left by a failed
// prepare, so the cleanup below holds on every path.
std::string one_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Gives --name a byte that is not valid UTF-8, then checks the stored name everywhere it lands:
// the three report formats, the sources array in the JSON, the catalogue's source table and the
// report_json copy kept in the run table. A later render of the report exiting 0 shows that the
// repaired JSON also reads back in qm.
TEST(Cli, NameThatIsNotUtf8BecomesTextEverywhere) {
  TempDir t;
  test::write_file(t / "a/one.txt", "same");
  test::write_file(t / "a/two.txt", "same");
  test::make_dirs(t / "out");
  // The two identical files give the scan something to group. Its exit status is not checked here,
  // only that exactly one output folder appears.
  run_qm({"scan", "--quiet", "--name", "Fam\xff" "ily", t / "a", "--out", t / "out"});
  std::string folder = only_dir(t / "out");
  ASSERT_FALSE(folder.empty());
  // The expected name: the invalid byte is replaced by this three-byte UTF-8 sequence, and the
  // letters around it are unchanged.
  const std::string name = "Fam\xEF\xBF\xBD" "ily";

  for (const char* file : {"report.json", "report.md", "report.html"}) {
    std::string body = test::read_file(folder + "/" + file);
    EXPECT_TRUE(text::is_utf8(body)) << file;
    EXPECT_NE(body.find(name), std::string::npos) << file;
  }
  auto doc = nlohmann::json::parse(test::read_file(folder + "/report.json"));
  EXPECT_EQ(doc["sources"][0]["name"], name);
  test::Run again = run_qm({"render", folder + "/report.json", "--format", "json"});
  EXPECT_EQ(again.status, 0) << again.err;

  sqlite3* db = nullptr;
  // The catalogue is opened read-only, so the check cannot alter what it inspects.
  ASSERT_EQ(sqlite3_open_v2((folder + "/catalogue.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(one_text(db, "select name from source"), name);
  auto run_doc = nlohmann::json::parse(one_text(db, "select report_json from run"));
  EXPECT_EQ(run_doc["sources"][0]["name"], name);
  sqlite3_close(db);
}

TEST(Cli, ControlCharactersAreEscapedInErrorsAndSummary) {
  TempDir t;
  // A folder name that would clear the screen, and a report whose version would too.
  std::string hostile = t / "clear\x1b[2J\nline";
  std::string out = t / "out\x1b[2J";
  test::write_file(hostile + "/one.txt", "same");
  test::write_file(hostile + "/only.txt", "only here");
  test::write_file(t / "b/one.txt", "same");
  test::make_dirs(out);

  // A missing path gives exit 1 and exactly one line, so the embedded newline was not written out
  // raw.
  test::Run missing = run_qm({"describe", t / "nope\x1b[2J\nx"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Quillmoor cannot find " + t.path +
                             "/nope\\e[2J\\nx. If it is on a drive, connect the drive and add it again.\n");

  // The schema_version value reaches qm through JSON escapes, so after parsing it holds real
  // control characters. The expected message shows each one in qm's escaped form.
  test::write_file(t / "bad.json", "{\"schema_version\": \"9\\u001b]0;owned\\u0007\\n\\u0085\"}");
  test::Run render = run_qm({"render", t / "bad.json"});
  EXPECT_EQ(render.status, 1);
  EXPECT_EQ(render.err,
            "This report has schema version 9\\e]0;owned\\x07\\n\\u{0085}, and Quillmoor reads version 0.3.0 only.\n");

  test::Run scan = run_qm({"scan", "--quiet", hostile, t / "b", "--out", out});
  ASSERT_EQ(scan.status, 0) << scan.err;
  // No raw escape byte may appear anywhere in stdout, not only in the lines matched below.
  EXPECT_EQ(scan.out.find('\x1b'), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("- 1 is in clear\\e[2J\\nline but not in b.\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("Report: " + t.path + "/out\\e[2J/"), std::string::npos) << scan.out;
  // The report files keep their own formats: the JSON escapes, the name is intact in it.
  auto doc = nlohmann::json::parse(test::read_file(only_dir(out) + "/report.json"));
  EXPECT_EQ(doc["sources"][0]["name"], "clear\x1b[2J\nline");

  // qm scans names its data folder, which the environment chooses.
  test::Run listed = run_qm({"scans"}, {{"XDG_DATA_HOME", t / "data\x1b[2J"}});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The listing appends app.quillmoor.Quillmoor/scans to the XDG_DATA_HOME value, and only the
  // part from the variable needs escaping.
  EXPECT_EQ(listed.out, "No scans yet in " + t.path + "/data\\e[2J/app.quillmoor.Quillmoor/scans.\n");
}

// Each path that describe cannot open as a folder gets exit 1 and its own one-line sentence
// instead of a generic error.
TEST(Cli, PathsThatAreNotFoldersGetTheirOwnSentence) {
  TempDir t;
  // A symlink that points at itself, so resolving it never ends at a folder.
  std::filesystem::create_symlink(t / "loop", t / "loop");
  // A single 5000-character component. The expected sentence quotes only the path's first 80
  // characters, followed by an ellipsis.
  std::string long_path = t.path + "/" + std::string(5000, 'a');
  struct Case {
    std::string path;
    std::string sentence;
  };
  const Case cases[] = {
      {"", "The path is empty. Give the path of a folder."},
      {t / "loop", t / "loop" + " is a loop of symbolic links, so it leads to no folder."},
      {long_path, "The path " + long_path.substr(0, 80) +
                      "\u2026 is too long to open. Move or rename folders so that its path is shorter, then add it "
                      "again."},
  };
  for (const Case& c : cases) {
    test::Run r = run_qm({"describe", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.sentence + "\n");
  }
}

// Each usage error exits 2. The reason is stderr's first line, followed by a usage text, and
// stdout stays empty.
TEST(Cli, BadArgumentsSayWhichAndWhyBeforeTheUsage) {
  TempDir t;
  test::make_dirs(t / "a");
  test::make_dirs(t / "out");
  struct Case {
    std::vector<std::string> args;
    std::string sentence;
  };
  const Case cases[] = {
      {{"nonsense"}, "qm has no command called nonsense."},
      {{"describe"}, "qm describe takes one path."},
      {{"hash"}, "qm hash needs at least one path."},
      {{"sources", "x"}, "qm sources takes no arguments."},
      {{"render"}, "qm render needs the report.json to read."},
      {{"render", "r.json", "--format", "pdf"}, "--format needs json, md, html or sentences, not pdf."},
      {{"scan"}, "qm scan needs at least one path to scan."},
      {{"scan", "--bogus", t / "a"}, "qm scan has no option --bogus."},
      {{"scan", t / "a", "--out"}, "--out needs a value after it."},
      {{"scan", "--out", "", t / "a"}, "--out needs a folder, and its value is empty."},
      {{"scan", t / "a", "--name", "Fam"}, "--name Fam names no path: give the path after it."},
      {{"scan", "--name", "A", "--name", "B", t / "a"}, "--name A names no path: give the path after each --name."},
      {{"scan", "--threads", "x", t / "a"}, "--threads needs a whole number from 0 (automatic) to 1,024, not x."},
      {{"scan", "--threads", "100000", t / "a"},
       "--threads needs a whole number from 0 (automatic) to 1,024, not 100000."},
      {{"scan", "--sample-limit", "-1", t / "a"}, "--sample-limit needs a whole number of at least 0, not -1."},
      {{"help", "nonsense"}, "qm has no command called nonsense."},
      {{"help", "scan", "hash"}, "qm help takes one command."},
      // An option's value is a value, even when it reads like a request for help.
      {{"render", "r.json", "--format", "--help"}, "--format needs json, md, html or sentences, not --help."},
  };
  for (const Case& c : cases) {
    test::Run r = run_qm(c.args);
    EXPECT_EQ(r.status, 2) << c.sentence;
    EXPECT_EQ(first_line(r.err), c.sentence);
    // A command's own usage, not every command's; qm's when there is no such command.
    bool command = c.args[0] != "nonsense" && c.args[0] != "help";
    std::string usage = command ? "usage: qm " + c.args[0] : usage_start;
    // The usage starts right after the first newline. Comparing only usage.size() characters
    // checks its opening and lets the rest vary.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1, usage.size()), usage) << c.sentence;
    if (command) EXPECT_EQ(r.err.find("usage: qm COMMAND"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // None of the bad invocations may get as far as writing into the out folder.
  EXPECT_TRUE(std::filesystem::is_empty(t / "out"));
}

TEST(Cli, PricePerGigabyteMustBeAFiniteSensibleNumber) {
  TempDir t;
  test::make_dirs(t / "a");
  test::make_dirs(t / "out");
  // The rejected values are either outside 0 to 10,000, not finite, empty, or not plain decimals
  // (a comma, hex). Each gets the same sentence, which echoes the value as given.
  for (const char* bad : {"1e308", "inf", "nan", "-1", "-inf", "10000.5", "", "1,5", "0x10"}) {
    test::Run r = run_qm({"scan", "--usd-per-gb-year", bad, t / "a", "--out", t / "out"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(first_line(r.err),
              "--usd-per-gb-year needs a price in US dollars from 0 to 10,000, not " + std::string(bad) + ".");
  }
  EXPECT_TRUE(std::filesystem::is_empty(t / "out"));
  // "-0" is accepted. The check below that the JSON text never holds "usd_per_gb_year":- shows it
  // is written as plain zero, not negative zero.
  for (const char* good : {"0", "-0", "0.25", "10000"}) {
    test::Run r = run_qm({"scan", "--quiet", "--json", "--usd-per-gb-year", good, t / "a", "--out", t / "out"});
    EXPECT_EQ(r.status, 0) << good << ": " << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_GE(doc["report"]["options"]["usd_per_gb_year"].get<double>(), 0.0);
    EXPECT_FALSE(r.out.find("\"usd_per_gb_year\":-") != std::string::npos) << good;
  }
}

// Help and version text is normal output: stdout, exit 0 and an empty stderr.
TEST(Cli, HelpAndVersionAreOutputNotErrors) {
  TempDir t;
  test::make_dirs(t / "a");
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  std::vector<Case> cases = {
      {{"--version"}, "qm (Quillmoor) 0.2.0\n"},
      {{"help"}, usage_start},
      {{"--help"}, usage_start},
      {{"-h"}, usage_start},
      {{"help", "help"}, "usage: qm help [COMMAND]\n"},
      {{"--help", "scan"}, "usage: qm scan "},
      // Help wins wherever an option may stand, also after arguments that are wrong.
      {{"scan", t / "a", "--json", "--help"}, "usage: qm scan "},
      {{"scan", "--bogus", "-h"}, "usage: qm scan "},
      {{"scan", "--name", "A", t / "a", "-h"}, "usage: qm scan "},
      {{"render", "--format", "md", "--help"}, "usage: qm render "},
      {{"describe", "a", "b", "--help"}, "usage: qm describe PATH\n"},
  };
  // Every listed command must answer both "help NAME" and "NAME --help" with its own usage.
  for (const char* name : {"describe", "groups", "hash", "render", "sources", "scan", "scans"}) {
    cases.push_back({{"help", name}, "usage: qm " + std::string(name)});
    cases.push_back({{name, "--help"}, "usage: qm " + std::string(name)});
  }
  for (const Case& c : cases) {
    test::Run r = run_qm(c.args);
    // A short label for failure messages, built from the first and last argument.
    std::string what = c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts) << what;
    EXPECT_TRUE(r.err.empty()) << what << ": " << r.err;
  }
  // After "--" it is a path like any other.
  test::Run r = run_qm({"hash", "--", "-h"});
  // "--" ends option parsing, so -h is treated as a file to hash. Because no such file exists, qm
  // exits 1 with the system's error text.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Quillmoor could not read -h: No such file or directory.\n");
}

// TimeLeft takes (seconds, bytes done) samples and estimates the seconds left for a total. For
// steady speed, 400 bytes in 4 s is 100 B/s, so 600 bytes left gives 6 s. For the burst, 10,000
// bytes are left at the 100 B/s seen after it, which gives 100 s; the 5000 bytes at 0.1 s do not
// count. A sample at 3 s after one at 4 s is dropped, so the estimate stays 6.
TEST(Cli, TimeLeftFollowsTheRecentSpeed) {
  using Samples = std::vector<std::pair<double, std::uint64_t>>;
  struct Case {
    const char* what;
    Samples samples;
    std::uint64_t total;
    std::optional<double> left;
  };
  const Case cases[] = {
      {"too early to tell", {{0, 0}, {2, 200}}, 1000, std::nullopt},
      {"steady speed", {{0, 0}, {4, 400}}, 1000, 6.0},
      // Digests from the cache arrive at once; the guess follows the reading since.
      {"a burst at the start leaves the window", {{0, 0}, {0.1, 5000}, {5, 5500}, {15, 6500}, {20, 7000}}, 17000, 100.0},
      {"nothing read lately", {{0, 100}, {5, 100}}, 1000, std::nullopt},
      {"too short a span", {{3.5, 100}, {4, 200}}, 1000, std::nullopt},
      {"all done", {{0, 0}, {4, 1000}}, 1000, std::nullopt},
      {"a sample from the past is ignored", {{0, 0}, {4, 400}, {3, 999}}, 1000, 6.0},
  };
  for (const Case& c : cases) {
    cli::TimeLeft t;
    for (auto [s, b] : c.samples) t.add(s, b);
    std::optional<double> got = t.estimate(c.total);
    ASSERT_EQ(got.has_value(), c.left.has_value()) << c.what;
    if (got) {
      EXPECT_NEAR(*got, *c.left, 1e-9) << c.what;
    }
  }

  // Under 10 s reads "a few seconds". Below a minute it counts in fives (12 to 10, 57 to 55). 58 s
  // already reads 1 min, and 3590 s reads 1 h. Hours carry leftover minutes, and anything huge
  // caps at "more than 99 h".
  const std::pair<double, const char*> texts[] = {
      {0, "a few seconds left"},      {9.9, "a few seconds left"},    {10, "about 10 s left"},
      {12, "about 10 s left"},        {57, "about 55 s left"},        {58, "about 1 min left"},
      {91, "about 2 min left"},       {3569, "about 59 min left"},    {3590, "about 1 h left"},
      {2 * 3600 + 300, "about 2 h 5 min left"}, {1e300, "more than 99 h left"},
  };
  for (auto [seconds, text] : texts) EXPECT_EQ(cli::time_left_text(seconds), text) << seconds;
}

// Runs qm with its standard output on the full device; gives the exit status and stderr.
test::Run run_into_full_device(const std::vector<std::string>& args) {
  TempDir t;
  std::string err_file = t / "err";
  // Forking lets the child rewire stdout and stderr before exec without touching the test
  // process's own descriptors.
  pid_t pid = fork();
  if (pid == 0) {
    int full = open("/dev/full", O_WRONLY);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Every write to /dev/full fails with ENOSPC. stderr goes to a file that the parent reads once
    // the child has ended.
    dup2(full, 1);
    dup2(err, 2);
    // argv[0] is the qm binary's path, which execv uses as is, with no PATH search.
    std::vector<std::string> strings{QM_BIN};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the atexit handlers and stdio buffers that the
    // child inherited from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  test::Run r;
  // A death by signal maps to 128 plus the signal number, so a crash cannot be read as an ordinary
  // exit code.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = test::read_file(err_file);
  return r;
}

TEST(Cli, OutputLostOnAFullDeviceFailsWithASentence) {
  // Systems without a writable /dev/full skip the test instead of failing it.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  TempDir t;
  test::write_file(t / "f.txt", "hello");
  // Each command, help and version included, writes to stdout on success. So each must notice that
  // its write failed and exit 1 with the sentence, rather than exit 0 with its output lost.
  const std::vector<std::vector<std::string>> commands = {
      {"describe", t.path},
      {"hash", t / "f.txt"},
      {"sources"},
      {"render", std::string(QM_FIXTURES) + "/report/family.json"},
      {"help"},
      {"--version"},
      {"scan", "--help"},
  };
  for (const auto& args : commands) {
    test::Run r = run_into_full_device(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "Quillmoor could not write its output: No space left on device.\n") << args[0];
  }
}

}  // namespace
