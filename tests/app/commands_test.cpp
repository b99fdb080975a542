/*
 * Tests the window's commands through dispatch, using a System whose hooks record each request
 * instead of acting on it, a data folder in a temporary directory, and a Tasks object that runs
 * scan workers. Each test builds a Harness, sends a command name with JSON arguments, and waits on
 * a future for the single reply, which is either JSON text or a sentence. Scans run on small
 * temporary trees. A Gate holds a scan inside its first progress event, so a test can check what
 * other commands, cancels and shutdown do while that scan is held. The show tests check that only
 * reports under the data folder and the last successful scan's samples are opened or revealed, and
 * only while they are still the files the scan saw.
 */
#include "commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qm/discover.h"
#include "qm/report.h"
#include "qm/scan.h"
#include "qm/scan_outputs.h"
#include "qm/text.h"
#include "support.h"

namespace {

using namespace qm;
using namespace qm::app;
using nlohmann::json;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::write_file;

// Every wait on another thread is bounded by this, so a hang shows up as a failed wait instead of
// a test that never ends.
constexpr auto patience = std::chrono::seconds(60);

// The sentence show answers when a sample's path now leads somewhere other than the file the scan
// read; two tests compare against it.
constexpr const char* changed_since_scan =
    "That file changed since the scan: something else is in its place now, so Quillmoor left it alone. "
    "Scan again to see what is there.";

// The sentence of a failed answer; a success shows as its value.
std::string error_of(const Result<std::string>& r) { return r ? "(answered " + *r + ")" : r.error(); }

// A door the scan's progress hook waits at until the test opens it.
struct Gate {
  // m and cv are shared by the scan's thread, which waits inside, and the test's thread, which
  // waits for entry and then opens.
  std::mutex m;
  std::condition_variable cv;
  // entered is set once the hook thread is inside, and open is set by let_go; both are read and
  // written only under m.
  bool entered = false;
  bool open = false;

  // Runs on the scan's thread: it marks entry, wakes wait_entered, then blocks until let_go. If
  // let_go never comes, it gives up after patience, so a test that fails early still lets the
  // worker finish.
  void wait_inside() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, patience, [&] { return open; });
  }
  // Runs on the test's thread and returns false if no thread reached wait_inside within patience,
  // which the tests turn into a failed assertion.
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, patience, [&] { return entered; });
  }
  // Opening lasts: once open is true, any later wait_inside returns at once, because its predicate
  // already holds.
  void let_go() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// What the commands asked of the system.
struct Calls {
  // m guards the lists while hooks append to them, since hooks may run on a scan's worker thread
  // rather than the test's thread.
  std::mutex m;
  std::vector<std::string> allowed, opened, revealed, titles, events, notified;
  std::vector<std::pair<dev_t, ino_t>> opened_ids;  // of each descriptor handed on
  // Statuses passed to system.exit, recorded instead of ending the test process.
  std::vector<int> exits;
};

// The commands with recording hooks and a data folder of their own.
struct Harness {
  // Each Harness has its own temporary data folder, so scans and settings written by one case are
  // never seen by the next.
  TempDir data;
  Calls calls;
  // The results the open, open_file and reveal hooks return; tests set a failure here to check
  // that its text becomes the command's answer.
  Result<void> open_result;
  Result<void> reveal_result;
  std::optional<std::vector<std::string>> picked;  // none: the picker never answers
  Gate* gate = nullptr;                              // when set, the first progress record waits at it
  Running running;
  System system;
  // Members are destroyed in reverse order, so the Tasks destructor, which waits for scan workers,
  // runs while running and system are still alive for those workers.
  Tasks tasks;  // after `running`, so it is destroyed first

  // Each hook only records what it was asked, under calls.m, and answers from the Harness fields,
  // so no command reaches the real desktop.
  Harness() {
    system.allow_file = [this](const std::string& p) { record(calls.allowed, p); };
    system.open = [this](const std::string& t) {
      record(calls.opened, t);
      return open_result;
    };
    // Checks that the descriptor is open and keeps its device and inode, so a test can compare
    // them with the file the scan read.
    system.open_file = [this](int fd, const std::string& p) {
      struct stat st{};
      if (fstat(fd, &st) != 0) ADD_FAILURE() << "a descriptor that is not open";
      std::lock_guard lock(calls.m);
      calls.opened.push_back(p);
      calls.opened_ids.emplace_back(st.st_dev, st.st_ino);
      return open_result;
    };
    // Answers at once, with reveal_result. A test that needs a late answer replaces this hook.
    system.reveal = [this](const std::string& p, std::function<void(Result<void>)> done) {
      record(calls.revealed, p);
      done(reveal_result);
    };
    // When picked is empty, done is never called, so pick_folders never replies and call ends with
    // "no answer".
    system.pick_folders = [this](const std::string& title, std::function<void(std::vector<std::string>)> done) {
      record(calls.titles, title);
      if (picked) done(*picked);
    };
    // first is decided under the lock, so exactly one event, the first recorded, waits at the
    // gate. The lock is released before waiting, so other hooks and the test can still record
    // while the scan is held.
    system.emit = [this](const std::string& event, const std::string& payload) {
      bool first;
      {
        std::lock_guard lock(calls.m);
        first = calls.events.empty();
        calls.events.push_back(event + " " + payload);
      }
      if (first && gate) gate->wait_inside();
    };
    system.app_data_dir = [this]() -> Result<std::string> { return data.path; };
    system.notify = [this](const std::string& text) { record(calls.notified, text); };
    // Only records the status; the process keeps running, so the smoke_done tests can check the
    // status afterwards.
    system.exit = [this](int status) {
      std::lock_guard lock(calls.m);
      calls.exits.push_back(status);
    };
  }

  void record(std::vector<std::string>& list, const std::string& value) {
    std::lock_guard lock(calls.m);
    list.push_back(value);
  }

  // Starts a command; the future holds its answer.
  std::future<Result<std::string>> start(std::string_view name, const json& args) {
    // The promise and the reply counter are shared with the reply callback, because it may run on
    // a worker thread long after start has returned.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    auto replies = std::make_shared<int>(0);
    bool known = dispatch(running, system, tasks, name, args, [promise, replies](Result<std::string> r) {
      // Only the first reply fills the promise. A second set_value would throw, so it is reported
      // as a test failure instead.
      if (++*replies == 1) promise->set_value(std::move(r));
      else ADD_FAILURE() << "a second reply";
    });
    // An unknown name never calls the reply, so a sentence is set here; otherwise call would wait
    // out patience for nothing.
    if (!known) promise->set_value(fail("unhandled"));
    return answer;
  }

  Result<std::string> call(std::string_view name, const json& args = json::object()) {
    auto answer = start(name, args);
    // A command that never replies becomes the sentence "no answer" after patience instead of
    // blocking the test.
    if (answer.wait_for(patience) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }

  // Sends start_scan with one {name, path} object per source, in the given order; names and paths
  // are passed through unchecked.
  Result<std::string> scan(const std::vector<std::pair<std::string, std::string>>& sources) {
    json list = json::array();
    for (const auto& [name, path] : sources) list.push_back({{"name", name}, {"path", path}});
    return call("start_scan", {{"sources", list}});
  }

  // slot is non-null while a scan holds it; it is read under slot_lock.
  bool slot_empty() {
    std::lock_guard lock(running.slot_lock);
    return running.slot == nullptr;
  }

  bool has_scans() { return std::filesystem::exists(data / "scans"); }

  // The paths of the samples the last successful scan kept.
  std::set<std::string> samples() {
    // Reads running.samples under its own lock and collects each sample's bytes field, which holds
    // the sample's path.
    std::lock_guard lock(running.samples_lock);
    std::set<std::string> paths;
    for (const Sample& s : running.samples) paths.insert(s.bytes);
    return paths;
  }
};

// A source folder holding two copies of one photo and one single file.
struct Tree {
  TempDir dir;
  std::string a, b;
  // a and b hold the same content, so a scan finds one duplicate pair. single.txt's content
  // differs from both, so it has no copy.
  explicit Tree(const std::string& content) {
    a = dir / "Photos/a.jpg";
    b = dir / "Photos/more/b.jpg";
    write_file(a, content);
    write_file(b, content);
    write_file(dir / "Photos/single.txt", "only here " + content);
  }
  std::string root() const { return dir / "Photos"; }
};

// ---- Arguments and names --------------------------------------------------

TEST(Commands, MalformedArgumentsAreRefusedAndTheCommandDoesNotRun) {
  // Each case breaks one argument. The sentence names the command and the argument, using an index
  // and field for entries of sources.
  struct Case {
    const char* name;
    json args;
    const char* message;
  };
  const Case cases[] = {
      {"describe", json::object(), "Command describe: the argument \"path\" is missing."},
      {"describe", {{"path", 3}}, "Command describe: the argument \"path\" must be a string."},
      {"describe", json::array({"/tmp"}), "Command describe: the arguments must be a JSON object."},
      {"show", {{"path", "/tmp"}}, "Command show: the argument \"reveal\" is missing."},
      {"show", {{"path", "/tmp"}, {"reveal", "yes"}}, "Command show: the argument \"reveal\" must be true or false."},
      {"show", {{"reveal", true}}, "Command show: the argument \"path\" is missing."},
      {"show", {{"path", "/tmp"}, {"reveal", true}, {"pair", -1}},
       "Command show: the argument \"pair\" must be a whole number of zero or more."},
      {"show", {{"path", "/tmp"}, {"reveal", true}, {"pair", "0"}},
       "Command show: the argument \"pair\" must be a whole number of zero or more."},
      {"show", {{"path", "/tmp"}, {"reveal", true}, {"folder", 1.5}},
       "Command show: the argument \"folder\" must be a whole number of zero or more."},
      {"open_link", {{"link", nullptr}}, "Command open_link: the argument \"link\" must be a string."},
      {"smoke_done", json::object(), "Command smoke_done: the argument \"summary\" is missing."},
      {"start_scan", json::object(), "Command start_scan: the argument \"sources\" is missing."},
      {"start_scan", {{"sources", "/tmp"}}, "Command start_scan: the argument \"sources\" must be an array."},
      {"start_scan", {{"sources", json::array({3})}}, "Command start_scan: the argument \"sources[0]\" must be an object."},
      {"start_scan",
       {{"sources", json::array({{{"name", "A"}, {"path", "/tmp"}}, {{"name", "B"}}})}},
       "Command start_scan: the argument \"sources[1].path\" is missing."},
      {"start_scan",
       {{"sources", json::array({{{"name", 1}, {"path", "/tmp"}}})}},
       "Command start_scan: the argument \"sources[0].name\" must be a string."},
      {"cancel_scan", "now", "Command cancel_scan: the arguments must be a JSON object."},
      {"find_sources", 1, "Command find_sources: the arguments must be a JSON object."},
  };
  // A fresh Harness per case, so nothing one refusal recorded is seen by the next.
  for (const Case& c : cases) {
    Harness h;
    Result<std::string> r = h.call(c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.message) << c.args.dump();
    // A refused command did nothing: no open, no exit, no progress event, and no scan folder.
    EXPECT_TRUE(h.calls.opened.empty() && h.calls.exits.empty() && h.calls.events.empty()) << c.name;
    EXPECT_FALSE(h.has_scans());
  }
}

TEST(Commands, ExtraKeysAndMissingArgumentsOfArgumentFreeCommandsAreIgnored) {
  Harness h;
  // For cancel_scan, a null argument is accepted like an empty object, although a string such as
  // "now" is refused in the cases above.
  EXPECT_EQ(h.call("cancel_scan", nullptr), Result<std::string>("null"));
  EXPECT_EQ(h.call("cancel_scan", {{"now", true}}), Result<std::string>("null"));
  Result<std::string> d = h.call("describe", {{"path", h.data.path}, {"extra", 1}});
  EXPECT_TRUE(d) << d.error();
}

TEST(Commands, UnknownNamesAreLeftToTheBridge) {
  Harness h;
  // Names match exactly: a different case, a hyphen or a trailing space makes a name unknown.
  // dispatch then returns false and never calls the reply.
  for (const char* name : {"", "Describe", "start-scan", "scan", "describe "}) {
    bool replied = false;
    EXPECT_FALSE(dispatch(h.running, h.system, h.tasks, name, json::object(),
                          [&](Result<std::string>) { replied = true; }))
        << name;
    EXPECT_FALSE(replied) << name;
  }
}

// ---- Messages of the page ---------------------------------------------------

TEST(Commands, MessagesAreReadOnlyWithinTheirSizeAndNesting) {
  const std::string too_big = "The page sent a command too large or too deeply nested for the window to read.";
  const std::string unreadable = "The page sent a command the window cannot read.";
  // Builds a message whose nesting totals depth levels: the outer object counts as one, then depth
  // − 1 arrays. For example, depth 3 gives args [[]].
  auto nested = [](std::size_t depth) {
    return "{\"command\":\"describe\",\"args\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Brackets inside a JSON string are text, not nesting, so depth must be counted only outside
  // strings; the escaped-quote case checks that \" does not end the string early.
  const std::string deep_text = std::string(100000, '[');
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"at the nesting limit", nested(message_depth_limit), ""},
      {"one level deeper", nested(message_depth_limit + 1), too_big},
      {"300,000 levels", "{\"command\":\"x\",\"args\":" + std::string(300000, '[') + std::string(300000, ']') + "}",
       too_big},
      {"unclosed depth", std::string(300000, '{'), too_big},
      {"brackets inside a string", "{\"command\":\"x\",\"args\":{\"path\":\"" + deep_text + "\"}}", ""},
      {"an escaped quote does not end the string",
       "{\"command\":\"x\",\"args\":{\"path\":\"a\\\"" + deep_text + "\"}}", ""},
      {"larger than the limit",
       "{\"command\":\"x\",\"args\":{\"path\":\"" + std::string(message_size_limit, 'a') + "\"}}", too_big},
      {"not JSON", "describe /tmp", unreadable},
      {"no command", "{\"args\":{}}", unreadable},
      {"a command that is no string", "{\"command\":3}", unreadable},
      {"an array", "[\"describe\"]", unreadable},
      {"empty", "", unreadable},
  };
  // Depth is judged even when the text never closes: 300,000 open braces give too_big, not
  // unreadable.
  for (const Case& c : cases) {
    Result<Request> r = read_request(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  Result<Request> plain = read_request("{\"command\":\"show\",\"args\":{\"path\":\"/a\",\"reveal\":true}}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->command, "show");
  EXPECT_EQ(plain->args, json({{"path", "/a"}, {"reveal", true}}));
  // A message without args reads as an empty object, so commands that take no arguments work
  // without the key.
  Result<Request> bare = read_request("{\"command\":\"cancel_scan\"}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, json::object());
}

// ---- describe and find_sources -------------------------------------------

TEST(Commands, DescribeKeepsThePathAsGiven) {
  Harness h;
  TempDir dir;
  qm::test::make_dirs(dir / "Holiday");
  // Trailing slashes and ./ are kept in path exactly as given, while name is still the last
  // folder, Holiday.
  for (std::string given : {dir / "Holiday/", dir / "Holiday//", dir / "./Holiday"}) {
    Result<std::string> r = h.call("describe", {{"path", given}});
    ASSERT_TRUE(r) << r.error();
    json info = json::parse(*r);
    EXPECT_EQ(info["path"], given);
    EXPECT_EQ(info["name"], "Holiday");
    EXPECT_EQ(info["kind"], "folder");
    EXPECT_EQ(info["blocked"], false);
  }
}

TEST(Commands, DescribeAnswersDetectionsSentence) {
  Harness h;
  TempDir dir;
  write_file(dir / "a.jpg", "x");
  std::string missing = dir / "gone";
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "Quillmoor cannot find " + missing + ". If it is on a drive, connect the drive and add it again."},
      {dir / "a.jpg", dir / "a.jpg is a file. Add the folder it is in."},
      {dir.path + std::string("\0x", 2),
       "Quillmoor cannot find " + dir.path + std::string("\0x", 2) +
           ". If it is on a drive, connect the drive and add it again."},
  };
  // A path with an embedded NUL cannot reach the file system, so it answers as not found, and the
  // sentence keeps the NUL as given.
  for (const Case& c : cases) {
    Result<std::string> r = h.call("describe", {{"path", c.path}});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(Commands, FindSourcesLooksInHomeOrTheRootWhenHomeIsUnset) {
  Harness h;
  TempDir home;
  qm::test::make_dirs(home / "Pictures/Photos Library.photoslibrary/originals");
  {
    ScopedEnv env("HOME", home.path);
    Result<std::string> r = h.call("find_sources");
    ASSERT_TRUE(r);
    // The answer is exactly discover's JSON for the home folder, so the command adds nothing of
    // its own.
    EXPECT_EQ(*r, to_json(discover(home.path)));
    EXPECT_NE(r->find("apple_photos"), std::string::npos) << *r;
  }
  // Both an unset and an empty HOME fall back to the root, /.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", home);
    Result<std::string> r = h.call("find_sources");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, to_json(discover(home ? *home : "/")));
  }
}

// ---- pick_folders ---------------------------------------------------------

TEST(Commands, PickFoldersAnswersThePickersPathsAsText) {
  struct Case {
    std::vector<std::string> picked;
    const char* answer;
  } cases[] = {
      {{}, "[]"},
      {{"/a", "/b c"}, "[\"/a\",\"/b c\"]"},
      {{"/bad\xff name"}, "[\"/bad\xef\xbf\xbd name\"]"},
  };
  // The answer is the picked paths as a JSON array of text, an invalid byte becoming U+FFFD. The
  // picker's title is the same sentence in every case.
  for (const Case& c : cases) {
    Harness h;
    h.picked = c.picked;
    EXPECT_EQ(h.call("pick_folders"), Result<std::string>(c.answer));
    EXPECT_EQ(h.calls.titles, std::vector<std::string>{"Add folders or drives"});
  }
}

TEST(Commands, PickFoldersAnswersWhenThePickerDoes) {
  Harness h;
  std::function<void(std::vector<std::string>)> later;
  h.system.pick_folders = [&](const std::string&, std::function<void(std::vector<std::string>)> done) {
    later = std::move(done);
  };
  auto answer = h.start("pick_folders", json::object());
  // No answer is possible yet: the reply waits for the picker's callback.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(later);
  later({"/x"});
  later({"/y"});  // a picker answering twice does not reply twice
  EXPECT_EQ(answer.get(), Result<std::string>("[\"/x\"]"));
}

// ---- open_link, smoke_source, smoke_done ----------------------------------

TEST(Commands, OpenLinkOpensOnlyTheKnownKeys) {
  struct Case {
    const char* key;
    std::optional<std::string> target;
  } cases[] = {
      {"full-disk-access", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
      {"site", "https://quillmoor.app/?ref=app"},
      {"personal", "https://quillmoor.app/buy?plan=personal&ref=app"},
      {"family", "https://quillmoor.app/buy?plan=family&ref=app"},
      {"Site", std::nullopt},
      {"FAMILY", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/", std::nullopt},
  };
  // Only the four exact keys map to fixed targets. Any other key, including a different case or a
  // full address, is refused and nothing is opened.
  for (const Case& c : cases) {
    Harness h;
    Result<std::string> r = h.call("open_link", {{"link", c.key}});
    if (c.target) {
      EXPECT_EQ(r, Result<std::string>("null")) << c.key;
      EXPECT_EQ(h.calls.opened, std::vector<std::string>{*c.target});
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error(), std::string("Unknown link: ") + c.key);
      EXPECT_TRUE(h.calls.opened.empty());
    }
  }
}

TEST(Commands, OpenLinkAnswersTheSystemsErrorText) {
  Harness h;
  // The system's failure text becomes the answer word for word.
  h.open_result = fail("No application is registered as handling this file");
  Result<std::string> r = h.call("open_link", {{"link", "full-disk-access"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No application is registered as handling this file");
}

TEST(Commands, SmokeSourceReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> smoke, reveal;
    const char* answer;
  } cases[] = {
      {std::nullopt, std::nullopt, "null"},
      {"", "1", "null"},
      {"/Users/x/Pictures", std::nullopt, "[\"/Users/x/Pictures\",false]"},
      {"/Users/x/Pictures", "", "[\"/Users/x/Pictures\",true]"},
      {"/Users/x/Pictures", "no", "[\"/Users/x/Pictures\",true]"},
      {"/bad\xff", "1", "null"},
  };
  // A UTF-8 QM_SMOKE path answers [path, reveal], and reveal is true whenever QM_SMOKE_REVEAL is
  // set at all, even empty or "no". An unset, empty or non-UTF-8 QM_SMOKE answers null.
  for (const Case& c : cases) {
    Harness h;
    ScopedEnv smoke("QM_SMOKE", c.smoke);
    ScopedEnv reveal("QM_SMOKE_REVEAL", c.reveal);
    EXPECT_EQ(h.call("smoke_source"), Result<std::string>(c.answer)) << c.smoke.value_or("(unset)");
  }
}

TEST(Commands, SmokeDonePrintsTheSummaryAndExits) {
  struct Case {
    const char* summary;
    int status;
  } cases[] = {
      {"ERROR no folder", 1}, {"ERROR", 1}, {"Error no folder", 0}, {"ok 3 sources", 0}, {"", 0}, {" ERROR", 0},
  };
  // The status is 1 only when the summary starts with the exact uppercase ERROR; a leading space
  // or another case gives 0. The summary is printed after "SMOKE " in every case.
  for (const Case& c : cases) {
    Harness h;
    testing::internal::CaptureStdout();
    Result<std::string> r = h.call("smoke_done", {{"summary", c.summary}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, Result<std::string>("null"));
    EXPECT_EQ(out, std::string("SMOKE ") + c.summary + "\n");
    EXPECT_EQ(h.calls.exits, std::vector<int>{c.status}) << c.summary;
  }
}

// ---- start_scan -----------------------------------------------------------

TEST(Commands, FolderNameComesFromTheReportsTime) {
  // scan_folder_name turns each colon of the time into a hyphen, so 09:41:07 becomes 09-41-07, and
  // keeps everything else.
  EXPECT_EQ(scan_folder_name("2026-10-13T09:41:07Z"), "2026-10-13T09-41-07Z");
  EXPECT_EQ(scan_folder_name("2025-03-04T09:05:07Z"), "2025-03-04T09-05-07Z");
}

// Scans of one second, from one process or several at once, each get a folder
// of their own; whatever already holds a name (a file too) is never replaced.
TEST(Commands, ScansOfTheSameSecondGetFoldersOfTheirOwn) {
  TempDir tmp;
  const std::string base = tmp / "data/scans";  // made on the way
  const std::string at = "2026-12-17T21:43:31Z";
  // Under umask 022 new folders would normally be readable by others. The checks below show that
  // make_scan_folder sets 0700 on every folder it makes, the parents included.
  const mode_t umask_was = ::umask(022);
  Result<std::string> first = make_scan_folder(base, at);
  ::umask(umask_was);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, base + "/2026-12-17T21-43-31Z");
  // Scans name every place and file: each folder made is this user's alone,
  // whatever the umask lets others see.
  for (const std::string& made : {tmp / "data", base, *first}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // A plain file takes the -2 name, so the writers must skip it and never replace it.
  write_file(base + "/2026-12-17T21-43-31Z-2", "not a scan");

  // Six forked processes race for the same second, and each must exit 0, which means each made a
  // folder of its own.
  constexpr int writers = 6;
  pid_t pids[writers];
  for (int w = 0; w < writers; ++w) {
    pids[w] = fork();
    if (pids[w] == 0) _exit(make_scan_folder(base, at) ? 0 : 1);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(base))
    if (e.is_directory()) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return newer_scan_name(a, b); });
  std::vector<std::string> want;
  // With the plain name and -2 taken, the six writers get -3 through -8. Newest first puts the
  // highest suffix first and the plain name last.
  for (int n = writers + 2; n >= 3; --n) want.push_back("2026-12-17T21-43-31Z-" + std::to_string(n));
  want.push_back("2026-12-17T21-43-31Z");
  EXPECT_EQ(names, want);
  EXPECT_EQ(qm::test::read_file(base + "/2026-12-17T21-43-31Z-2"), "not a scan");

  // A base beneath a plain file cannot be made, and the answer is the cannot-write sentence.
  Result<std::string> in_file = make_scan_folder(base + "/2026-12-17T21-43-31Z-2/x", at);
  ASSERT_FALSE(in_file);
  EXPECT_NE(in_file.error().find("Quillmoor cannot write the scan into"), std::string::npos) << in_file.error();
}

TEST(Commands, ScanFoldersSortNewestFirst) {
  struct Case { const char* newer; const char* older; };
  for (const Case& c : std::initializer_list<Case>{
           {"2026-12-17T21-43-32Z", "2026-12-17T21-43-31Z-9"},
           {"2026-12-17T21-43-31Z-2", "2026-12-17T21-43-31Z"},
           {"2026-12-17T21-43-31Z-10", "2026-12-17T21-43-31Z-9"},
           {"2027-01-01T00-00-00Z", "2026-12-31T23-59-59Z-3"},
       }) {
    // Names compare by time first, then by suffix as a number: -10 is newer than -9 although it
    // sorts before it as text, and a plain name is older than any suffix of the same second.
    EXPECT_TRUE(newer_scan_name(c.newer, c.older)) << c.newer << " / " << c.older;
    EXPECT_FALSE(newer_scan_name(c.older, c.newer)) << c.older << " / " << c.newer;
  }
}

TEST(Commands, AScanWritesItsFolderAndAnswersTheOutcome) {
  Harness h;
  Tree tree("same photo");
  Result<std::string> r = h.scan({{"Photos", tree.root()}});
  ASSERT_TRUE(r) << r.error();
  json outcome = json::parse(*r);

  std::string generated_at = outcome["report"]["generated_at"];
  // The folder is named from the report's own generated_at, so the outcome and the disk agree on
  // one name.
  std::string folder = h.data / ("scans/" + scan_folder_name(generated_at));
  EXPECT_EQ(outcome["folder"], folder);
  EXPECT_EQ(outcome["html"], folder + "/report.html");
  for (const char* f : {"report.json", "report.md", "report.html", "catalogue.sqlite"})
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + f)) << f;
  // The outcome's report is the parsed report.json on disk, and headline, kinds and findings below
  // are computed from that same file.
  EXPECT_EQ(outcome["report"], json::parse(qm::test::read_file(folder + "/report.json")));

  Result<Report> report = parse_report(qm::test::read_file(folder + "/report.json"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(outcome["headline"], headline(*report));
  EXPECT_EQ(outcome["kinds"], kinds(*report));
  EXPECT_EQ(outcome["findings"], json(findings(*report)));
  EXPECT_TRUE(outcome["seconds"].is_number_float());
  EXPECT_GE(outcome["seconds"].get<double>(), 0.0);

  // Both files of the sample pair may be shown as thumbnails and opened.
  EXPECT_EQ(outcome["report"]["sample_pairs"].size(), 1u);
  std::vector<std::string> allowed = h.calls.allowed;
  std::sort(allowed.begin(), allowed.end());
  // The empty path first: whatever an earlier scan allowed is forgotten.
  EXPECT_EQ(h.calls.allowed.front(), "");
  EXPECT_EQ(allowed, (std::vector<std::string>{"", tree.a, tree.b}));
  // A sample allowed by this scan can be shown at once.
  EXPECT_EQ(h.call("show", {{"path", tree.b}, {"reveal", false}}), Result<std::string>("null"));

  // Every progress record went out as it came, from "walking" to "done".
  ASSERT_GE(h.calls.events.size(), 5u);
  EXPECT_EQ(h.calls.events.front(), "scan-progress {\"phase\":\"walking\",\"source\":0}");
  EXPECT_EQ(h.calls.events.back(), "scan-progress {\"phase\":\"done\"}");
  // The slot is free again once the scan has answered.
  EXPECT_TRUE(h.slot_empty());
}

// The window's scans, kept in the data folder, are not counted by the next
// scan of a place that holds that folder.
TEST(Commands, AScanLeavesTheDataFolderOutOfAPlace) {
  Harness h;
  Tree tree("same photo");
  // The data folder is put inside the scanned place, so the second scan meets the first scan's
  // output.
  std::string data = tree.root() + "/data/app.quillmoor.Quillmoor";
  h.system.app_data_dir = [data]() -> Result<std::string> { return data; };
  Result<std::string> r;
  for (const char* run : {"first", "second"}) {
    r = h.scan({{"Photos", tree.root()}});
    ASSERT_TRUE(r) << run << ": " << r.error();
  }
  EXPECT_TRUE(std::filesystem::exists(data + "/scans"));
  json report = json::parse(*r)["report"];
  // Only the tree's three files count, not the report files written by the first scan, and the
  // last note says the data folder was left out.
  EXPECT_EQ(report["totals"]["files"], 3u);
  EXPECT_EQ(report["notes"].back(), "Quillmoor's own data folder inside Photos was left out.");
}

TEST(Commands, StartScanFailuresAnswerTheirSentenceFreeTheSlotAndWriteNothing) {
  Tree tree("photo");
  Tree other("other photo");
  TempDir scratch;
  write_file(scratch / "a-file", "x");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> sources;
    std::function<void(Harness&)> setup;
    std::string message;
  };
  std::string missing = scratch / "gone";
  const Case cases[] = {
      {"no sources", {}, nullptr, "Add at least one source."},
      {"detection",
       {{"A", tree.root()}, {"B", missing}},
       nullptr,
       "Quillmoor cannot find " + missing + ". If it is on a drive, connect the drive and add it again."},
      {"overlap", {{"A", tree.root()}, {"A", other.root()}}, nullptr, "Two sources are called A. Give one of them another name."},
      {"nested", {{"A", tree.root()}, {"B", tree.root() + "/more"}}, nullptr, "B is inside A. Remove one of them."},
      {"no data folder",
       {{"A", tree.root()}},
       [](Harness& h) { h.system.app_data_dir = [] { return Result<std::string>(fail("No data folder here.")); }; },
       "No data folder here."},
      {"data folder is a file",
       {{"A", tree.root()}},
       [&](Harness& h) {
         // The data folder is a plain file, so making scans under it fails with ENOTDIR, and that
         // error's text ends the sentence.
         h.system.app_data_dir = [p = scratch / "a-file"] { return Result<std::string>(p); };
       },
       "Quillmoor cannot write the scan into " + scratch / "a-file/scans" + ": " +
           std::generic_category().message(ENOTDIR) + "."},
      {"worker ends abnormally",
       {{"A", tree.root()}},
       [](Harness& h) {
         // An exception thrown by a hook on the worker becomes the answer, with its what() text as
         // the sentence.
         h.system.app_data_dir = []() -> Result<std::string> { throw std::runtime_error("the disk fell off"); };
       },
       "the disk fell off"},
  };
  for (const Case& c : cases) {
    Harness h;
    // An earlier scan's samples stay allowed after a failure.
    Result<std::string> first = h.scan({{"Other", other.root()}});
    ASSERT_TRUE(first) << first.error();
    // The first scan's folder is removed, so has_scans sees only what the failing scan wrote.
    std::filesystem::remove_all(h.data / "scans");
    if (c.setup) c.setup(h);

    Result<std::string> r = h.scan(c.sources);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
    // Every failure frees the slot and writes no scan folder.
    EXPECT_TRUE(h.slot_empty()) << c.what;
    EXPECT_FALSE(h.has_scans()) << c.what;
    EXPECT_EQ(h.samples(), (std::set<std::string>{other.a, other.b})) << c.what;
  }
}

TEST(Commands, CancelWithoutAScanChangesNothing) {
  Harness h;
  Tree tree("photo");
  EXPECT_EQ(h.call("cancel_scan"), Result<std::string>("null"));
  EXPECT_TRUE(h.slot_empty());
  Result<std::string> r = h.scan({{"Photos", tree.root()}});
  EXPECT_TRUE(r) << r.error();
}

TEST(Commands, ASecondScanIsRefusedWhileOneRuns) {
  Harness h;
  Gate gate;
  h.gate = &gate;
  Tree tree("photo");
  TempDir scratch;
  auto first = h.start("start_scan", {{"sources", json::array({{{"name", "A"}, {"path", tree.root()}}})}});
  // The first scan is now held inside its first progress event and owns the slot.
  ASSERT_TRUE(gate.wait_entered());

  Result<std::string> again = h.scan({{"A", tree.root()}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A scan is already running. Wait for it, or stop it first.");
  // Bad input is reported as such even while a scan runs.
  Result<std::string> bad = h.scan({{"B", scratch / "gone"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Quillmoor cannot find " + (scratch / "gone") +
                             ". If it is on a drive, connect the drive and add it again.");
  // The refusals left the held scan's slot in place.
  EXPECT_FALSE(h.slot_empty());

  gate.let_go();
  ASSERT_EQ(first.wait_for(patience), std::future_status::ready);
  Result<std::string> r = first.get();
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(h.slot_empty());
}

TEST(Commands, AScanBlockedInItsProgressHookStillLetsOtherCommandsAnswer) {
  Harness h;
  Gate gate;
  Tree tree("photo");
  Tree earlier("earlier photo");
  ASSERT_TRUE(h.scan({{"Earlier", earlier.root()}}));
  std::filesystem::remove_all(h.data / "scans");
  // The events are cleared because emit waits only on the first event recorded, and it judges
  // "first" by an empty list; this way the gate catches the new scan.
  h.calls.events.clear();
  h.gate = &gate;

  auto running = h.start("start_scan", {{"sources", json::array({{{"name", "A"}, {"path", tree.root()}}})}});
  ASSERT_TRUE(gate.wait_entered());

  // cancel, describe and show all answer while the scan's worker sits in the hook, so commands do
  // not wait for a held scan.
  EXPECT_EQ(h.call("cancel_scan"), Result<std::string>("null"));
  Result<std::string> d = h.call("describe", {{"path", tree.root()}});
  EXPECT_TRUE(d) << d.error();
  EXPECT_EQ(h.call("show", {{"path", earlier.a}, {"reveal", true}}), Result<std::string>("null"));
  // The cancelled scan has not answered yet, because its worker is still held.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate.let_go();
  ASSERT_EQ(running.wait_for(patience), std::future_status::ready);
  Result<std::string> r = running.get();
  // Once let go, the scan sees the stop: it answers "Scan stopped.", writes no folder, and leaves
  // the earlier scan's samples allowed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan stopped.");
  EXPECT_TRUE(h.slot_empty());
  EXPECT_FALSE(h.has_scans());
  EXPECT_EQ(h.samples(), (std::set<std::string>{earlier.a, earlier.b}));

  // The next scan is accepted at once.
  h.gate = nullptr;
  Result<std::string> next = h.scan({{"A", tree.root()}});
  EXPECT_TRUE(next) << next.error();
}

TEST(Commands, ShuttingTheTasksDownStopsARunningScan) {
  Harness h;
  Tree tree("photo");
  auto tasks = std::make_unique<Tasks>();
  std::promise<void> entered;
  std::atomic<bool> first = true;
  // The progress hook holds the scan until its stop flag is set.
  h.system.emit = [&](const std::string&, const std::string&) {
    // Only the first event is held; later ones return at once.
    if (!first.exchange(false)) return;
    entered.set_value();
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(h.running.slot_lock);
        // slot holds the running scan's atomic stop flag, and true means a stop was asked for. The
        // hook returns as soon as it sees this.
        if (h.running.slot && h.running.slot->load()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::promise<Result<std::string>> answer;
  dispatch(h.running, h.system, *tasks, "start_scan",
           {{"sources", json::array({{{"name", "A"}, {"path", tree.root()}}})}},
           [&](Result<std::string> r) { answer.set_value(std::move(r)); });
  ASSERT_EQ(entered.get_future().wait_for(patience), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  // Destroying Tasks must ask the scan to stop and wait for it. Finishing well inside patience
  // shows the hook returned on the flag, not on its own timeout.
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience / 2);
  // The scan still replies before the Tasks destructor returns, with the stop sentence.
  auto r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan stopped.");
  EXPECT_TRUE(h.slot_empty());
}

TEST(Commands, AStopAnswersAndFreesTheSlotWhileTheScanIsStuck) {
  Harness h;
  Gate gate;  // the first progress record never returns until the test lets it
  h.gate = &gate;
  Tree tree("photo");
  auto stuck = h.start("start_scan", {{"sources", json::array({{{"name", "A"}, {"path", tree.root()}}})}});
  ASSERT_TRUE(gate.wait_entered());

  // cancel_scan makes the stuck scan answer "Scan stopped." and frees the slot without waiting for
  // its worker to leave the hook.
  EXPECT_EQ(h.call("cancel_scan"), Result<std::string>("null"));
  ASSERT_EQ(stuck.wait_for(patience), std::future_status::ready);
  EXPECT_EQ(error_of(stuck.get()), "Scan stopped.");
  EXPECT_TRUE(h.slot_empty());

  // A new scan runs while the stuck one is still held.
  h.gate = nullptr;
  // A new scan runs to completion while the first worker is still held.
  Result<std::string> next = h.scan({{"A", tree.root()}});
  ASSERT_TRUE(next) << next.error();
  std::size_t events = h.calls.events.size();

  // Let go, the stuck scan writes nothing and sends nothing more.
  gate.let_go();
  // settle waits, up to patience, for the task workers to finish, the released stuck one included.
  EXPECT_TRUE(settle(h.tasks, patience));
  // The released worker sends no more events and keeps no folder: only the second scan's folder
  // exists.
  EXPECT_EQ(h.calls.events.size(), events);
  std::size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(h.data / "scans")) folders += entry.is_directory();
  EXPECT_EQ(folders, 1u);
}

// A stop while the scan folder is written: the answer and the disk agree,
// whether the command answers before the writing ends or waits for it.
TEST(Commands, AStopWhileTheScanIsWrittenGivesItsFolderOrNone) {
  // Where the scan's worker is held when the stop comes: asking for the data
  // folder to write the scan into, or sending "done" once the folder is kept.
  enum class Held { writing, written };
  struct Case {
    const char* what;
    Held held;
    bool answered_first;  // the worker is let go only once the command has answered
    // When stopped, the answer must be the stop sentence with no folder. Otherwise it must be the
    // outcome, with exactly its folder on disk.
    bool stopped;
  } cases[] = {
      {"let go at once", Held::writing, false, true},
      {"let go once the command gave up waiting", Held::writing, true, true},
      {"stopped once the folder was kept", Held::written, false, false},
  };
  for (const Case& c : cases) {
    Harness h;
    Tree tree("photo");
    Gate gate;
    std::atomic<bool> matching = false;
    h.system.emit = [&](const std::string& event, const std::string& payload) {
      h.record(h.calls.events, event + " " + payload);
      // matching marks the phase after which a data folder request means the scan is about to be
      // written.
      if (payload == R"({"phase":"matching"})") matching = true;
      if (c.held == Held::written && payload == R"({"phase":"done"})") gate.wait_inside();
    };
    h.system.app_data_dir = [&]() -> Result<std::string> {
      // With Held::writing, the worker waits here, at its first data folder request after
      // matching.
      if (c.held == Held::writing && matching) gate.wait_inside();
      return h.data.path;
    };
    auto answer = h.start("start_scan", {{"sources", json::array({{{"name", "A"}, {"path", tree.root()}}})}});
    ASSERT_TRUE(gate.wait_entered()) << c.what;
    EXPECT_EQ(h.call("cancel_scan"), Result<std::string>("null"));
    // The command must answer without waiting for the held worker, and that answer must agree with
    // what the worker leaves once let go.
    if (c.answered_first) {
      ASSERT_EQ(answer.wait_for(patience), std::future_status::ready) << c.what;
    }
    gate.let_go();
    ASSERT_EQ(answer.wait_for(patience), std::future_status::ready) << c.what;
    Result<std::string> r = answer.get();
    EXPECT_TRUE(settle(h.tasks, patience)) << c.what;
    EXPECT_TRUE(h.slot_empty()) << c.what;

    std::vector<std::string> folders;
    if (h.has_scans())
      for (const auto& entry : std::filesystem::directory_iterator(h.data / "scans")) folders.push_back(entry.path());
    // A stop before the folder was kept leaves nothing; a stop after it is too late, and the scan
    // answers its outcome.
    if (c.stopped) {
      EXPECT_EQ(error_of(r), "Scan stopped.") << c.what;
      EXPECT_EQ(folders, std::vector<std::string>{}) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    json outcome = json::parse(*r);
    EXPECT_EQ(folders, std::vector<std::string>{outcome["folder"]}) << c.what;
    std::string report = qm::test::read_file(outcome["folder"].get<std::string>() + "/report.json");
    EXPECT_EQ(outcome["report"], json::parse(report)) << c.what;
    // scan_complete confirms that the kept folder holds a whole scan for this report and file
    // count.
    EXPECT_TRUE(scan_complete(outcome["folder"], report, outcome["report"]["totals"]["files"])) << c.what;
  }
}

TEST(Commands, AScanTakesAtMostAHundredPlacesOfNamesUpTo255Bytes) {
  TempDir dir;
  json places = json::array();
  for (std::size_t i = 0; i < max_sources; ++i) {
    std::string folder = dir / ("place " + std::to_string(i));
    write_file(folder + "/note.txt", "note " + std::to_string(i));
    // Names of 200 n's plus the index are distinct and stay under the 255-byte limit.
    places.push_back({{"name", std::string(200, 'n') + std::to_string(i)}, {"path", folder}});
  }
  {
    Harness h;
    Result<std::string> r = h.call("start_scan", {{"sources", places}});
    ASSERT_TRUE(r) << r.error();
    json report = json::parse(*r)["report"];
    // gap_map has one entry for each ordered pair of distinct places: 100 × 99 = 9900.
    EXPECT_EQ(report["gap_map"].size(), max_sources * (max_sources - 1));
  }

  // One more, even of places that are not there, is refused before any is checked.
  json one_more = places;
  one_more.push_back({{"name", "gone"}, {"path", dir / "gone"}});
  // One byte over max_source_name.
  std::string long_name(max_source_name + 1, 'x');
  struct Case {
    json sources;
    std::string message;
  } cases[] = {
      {one_more, "Quillmoor scans at most 100 places at once, and 101 were given. Remove some, or scan them in several goes."},
      {json::array({{{"name", long_name}, {"path", dir / "place 0"}}}),
       "A place's name is too long (more than 255 bytes). Give it a shorter name."},
  };
  for (const Case& c : cases) {
    Harness h;
    // Both limits are refused before any scan work: no slot is taken, no folder is made and no
    // event is sent.
    EXPECT_EQ(error_of(h.call("start_scan", {{"sources", c.sources}})), c.message);
    EXPECT_TRUE(h.slot_empty());
    EXPECT_FALSE(h.has_scans());
    EXPECT_TRUE(h.calls.events.empty());
  }
}

// ---- show -----------------------------------------------------------------

TEST(Commands, ShowOpensOnlyReportsAndTheLastScansSamples) {
  Harness h;
  Tree old_tree("old photo");
  Tree new_tree("new photo");
  TempDir elsewhere;
  write_file(elsewhere / "private.txt", "x");

  Result<std::string> first = h.scan({{"Old", old_tree.root()}});
  ASSERT_TRUE(first) << first.error();
  std::string old_html = json::parse(*first)["html"];
  Result<std::string> second = h.scan({{"New", new_tree.root()}});
  ASSERT_TRUE(second) << second.error();

  // A link from elsewhere to an allowed sample opens the sample's canonical path, not the link's.
  std::filesystem::create_symlink(new_tree.a, elsewhere / "link.jpg");
  // Any report.html under scans is allowed, even one this Harness never wrote.
  std::string other_report = h.data / "scans/2020-01-01T00-00-00Z/report.html";
  write_file(other_report, "<html>");
  // A link inside the data folder is judged by where it leads; this one leads outside, so it is
  // refused.
  std::filesystem::create_symlink(elsewhere / "private.txt", h.data / "scans/escape.txt");
  write_file(new_tree.dir / "Photos/deleted.jpg", "x");

  const std::string allowed_only = "Quillmoor opens only its own reports and the sample files.";
  const std::string gone = "That file is no longer there.";
  struct Case {
    std::string path;
    std::string message;  // empty: allowed
    std::string opened;   // the canonical path given to the system
  } cases[] = {
      {old_html, "", old_html},
      {other_report, "", other_report},
      {h.data.path, "", h.data.path},
      {new_tree.a, "", new_tree.a},
      {elsewhere / "link.jpg", "", new_tree.a},
      {new_tree.dir.path + "//Photos/./more/../a.jpg", "", new_tree.a},
      {old_tree.a, allowed_only, ""},
      {new_tree.dir / "Photos/single.txt", allowed_only, ""},
      {elsewhere / "private.txt", allowed_only, ""},
      {h.data / "scans/escape.txt", allowed_only, ""},
      {new_tree.root(), allowed_only, ""},
      {elsewhere / "missing.jpg", gone, ""},
      {new_tree.a + std::string("\0x", 2), gone, ""},
      {"", gone, ""},
  };
  // Each case is tried for both open and reveal. Allowed ones reach only the matching hook, with
  // the canonical path; refused ones reach neither hook.
  for (bool reveal : {false, true}) {
    for (const Case& c : cases) {
      h.calls.opened.clear();
      h.calls.revealed.clear();
      Result<std::string> r = h.call("show", {{"path", c.path}, {"reveal", reveal}});
      if (c.message.empty()) {
        EXPECT_EQ(r, Result<std::string>("null")) << c.path << " " << error_of(r);
        EXPECT_EQ(reveal ? h.calls.revealed : h.calls.opened, std::vector<std::string>{c.opened}) << c.path;
        EXPECT_TRUE((reveal ? h.calls.opened : h.calls.revealed).empty());
      } else {
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.message) << c.path;
        EXPECT_TRUE(h.calls.opened.empty() && h.calls.revealed.empty()) << c.path;
      }
    }
  }

  // A sample deleted after the scan is reported gone before any allow test.
  std::filesystem::remove(new_tree.b);
  Result<std::string> r = h.call("show", {{"path", new_tree.b}, {"reveal", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), gone);
}

TEST(Commands, ShowHandsOnOnlyAFileStillThere) {
  Harness h;
  Tree tree("photo");
  TempDir elsewhere;
  write_file(elsewhere / "private.txt", "x");
  ASSERT_TRUE(h.scan({{"Photos", tree.root()}}));
  const std::string gone = "That file is no longer there.";
  const std::string changed = changed_since_scan;

  // A FIFO in a sample's place, or in the data folder, is never handed on.
  std::filesystem::remove(tree.a);
  ASSERT_EQ(mkfifo(tree.a.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((h.data / "scans/pipe.html").c_str(), 0600), 0);
  // A sample swapped for a link is refused, wherever the link leads.
  std::filesystem::remove(tree.b);
  std::filesystem::create_symlink(elsewhere / "private.txt", tree.b);
  for (bool reveal : {false, true}) {
    // Anything that is not a regular file, a FIFO included, answers as gone, while a link at a
    // sample's path answers as changed.
    EXPECT_EQ(error_of(h.call("show", {{"path", tree.a}, {"reveal", reveal}})), gone);
    EXPECT_EQ(error_of(h.call("show", {{"path", h.data / "scans/pipe.html"}, {"reveal", reveal}})), gone);
    EXPECT_EQ(error_of(h.call("show", {{"path", tree.b}, {"reveal", reveal}})), changed);
  }
  EXPECT_TRUE(h.calls.opened.empty());
  EXPECT_TRUE(h.calls.revealed.empty());
}

// What the scan read is what is opened: a sample is opened again beneath its
// place without following a link, and must be the very file the scan read.
TEST(Commands, ShowHandsOnASampleOnlyWhileItIsTheFileTheScanRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const Tree&, const TempDir&)> change;  // done after the scan
    bool refused;
  };
  // A sample is accepted only while its path, walked without following links from the place down,
  // ends at the same device and inode the scan read.
  const Case cases[] = {
      {"left alone", [](const Tree&, const TempDir&) {}, false},
      {"rewritten in place", [](const Tree& t, const TempDir&) { write_file(t.a, "edited"); }, false},
      {"swapped for a link to a file elsewhere",
       [](const Tree& t, const TempDir& elsewhere) {
         // Writing into the file keeps its inode; only removing the path and linking it elsewhere
         // counts as a change here.
         fs::remove(t.a);
         fs::create_symlink(elsewhere / "private.jpg", t.a);
       },
       true},
      {"swapped for a link to its own copy",
       [](const Tree& t, const TempDir&) {
         // Even a link to the identical copy is refused: the check is on the path's own file, not
         // on its content.
         fs::remove(t.a);
         fs::create_symlink(t.b, t.a);
       },
       true},
      {"the folder it lies in swapped for a link to that folder",
       [](const Tree& t, const TempDir&) {
         // The way to b now passes through a link to the very same folder; following no links,
         // that path is refused.
         fs::rename(t.root() + "/more", t.root() + "/moved");
         fs::create_symlink(t.root() + "/moved", t.root() + "/more");
       },
       true},
      {"its place swapped for a link to the same folder",
       [](const Tree& t, const TempDir&) {
         // The place's root itself becomes a link, which is refused just like a link lower down.
         fs::rename(t.dir / "Photos", t.dir / "Moved");
         fs::create_symlink(t.dir / "Moved", t.dir / "Photos");
       },
       true},
      {"replaced by another file",
       [](const Tree& t, const TempDir&) {
         // Writing then renaming gives the path a new inode with the same content, so it is
         // refused although the bytes match.
         write_file(t.dir / "new.jpg", "photo");
         fs::rename(t.dir / "new.jpg", t.a);
       },
       true},
  };
  for (const Case& c : cases) {
    for (bool reveal : {false, true}) {
      Harness h;
      Tree tree("photo");
      TempDir elsewhere;
      write_file(elsewhere / "private.jpg", "private");
      Result<std::string> scanned = h.scan({{"Photos", tree.root()}});
      ASSERT_TRUE(scanned) << scanned.error();
      struct stat before{};
      // Kept before the change, to compare with the descriptor later handed to open_file.
      ASSERT_EQ(::stat(tree.a.c_str(), &before), 0);
      // The one changed is the pair's first file, the one the page shows;
      // the folder case changes the way to the other.
      bool second = std::string_view(c.what).starts_with("the folder");
      std::string path = second ? tree.b : tree.a;
      if (second) {
        ASSERT_EQ(::stat(tree.b.c_str(), &before), 0);
      }
      c.change(tree, elsewhere);

      // pair 0 names the one sample pair, which holds both a and b, so either path can be checked
      // against it.
      Result<std::string> r = h.call("show", {{"path", path}, {"reveal", reveal}, {"pair", 0}});
      if (c.refused) {
        EXPECT_EQ(error_of(r), changed_since_scan) << c.what;
        EXPECT_TRUE(h.calls.opened.empty() && h.calls.revealed.empty()) << c.what;
      } else if (reveal) {
        EXPECT_EQ(r, Result<std::string>("null")) << c.what << ": " << error_of(r);
        EXPECT_EQ(h.calls.revealed, std::vector<std::string>{path}) << c.what;
      } else {
        EXPECT_EQ(r, Result<std::string>("null")) << c.what << ": " << error_of(r);
        EXPECT_EQ(h.calls.opened, std::vector<std::string>{path}) << c.what;
        // Handed on as the descriptor of the file the scan read.
        EXPECT_EQ(h.calls.opened_ids, (std::vector<std::pair<dev_t, ino_t>>{{before.st_dev, before.st_ino}}))
            << c.what;
      }
    }
  }
}

// The page's whole-folder rows reveal their folder: the entry's own, only
// while it is the folder the scan listed, a place's root included.
TEST(Commands, ShowRevealsAWholeFolderEntrysFolder) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;  // done after the scan
    std::string error;                           // empty: revealed
  };
  const std::string folder_changed =
      "That folder changed since the scan: something else is in its place now, so Quillmoor left it alone. "
      "Scan again to see what is there.";
  // A folder entry is accepted while its path is still the folder the scan listed: adding files is
  // fine, while a new folder or a link in its place is not.
  const Case cases[] = {
      {"left alone", [](const TempDir&) {}, ""},
      {"a file added", [](const TempDir& d) { write_file(d / "Backup/new.txt", "new"); }, ""},
      {"swapped for another folder",
       [](const TempDir& d) {
         // A new folder at the same path is another folder, so it is refused although the name is
         // unchanged.
         fs::rename(d / "Backup", d / "Old");
         fs::create_directory(d / "Backup");
       },
       folder_changed},
      {"swapped for a link to itself",
       [](const TempDir& d) {
         fs::rename(d / "Backup", d / "Old");
         fs::create_directory_symlink(d / "Old", d / "Backup");
       },
       folder_changed},
      {"gone", [](const TempDir& d) { fs::remove_all(d / "Backup"); }, "That folder is no longer there."},
  };
  for (const Case& c : cases) {
    Harness h;
    TempDir d;
    write_file(d / "Pictures/2019/a.jpg", "photo a");
    write_file(d / "Pictures/2019/b.jpg", "photo b");
    write_file(d / "Pictures/lone/c.txt", "only here c");
    write_file(d / "Pictures/lone/d.txt", "only here d");
    write_file(d / "Backup/Photos 2019/x.jpg", "photo a");
    write_file(d / "Backup/y.jpg", "photo b");
    Result<std::string> scanned = h.scan({{"Pictures", d / "Pictures"}, {"Backup", d / "Backup"}});
    ASSERT_TRUE(scanned) << scanned.error();
    json outcome = json::parse(*scanned);
    // Two folder entries come back; the second reports Backup as a whole copy of Pictures/2019.
    ASSERT_EQ(outcome["folders"].size(), 2u) << outcome["folders"].dump();
    EXPECT_EQ(outcome["folders_more"], 0);
    json copy = outcome["folders"][1];
    EXPECT_EQ(copy["text"], "Backup is a whole copy of Pictures/2019: 2 files, 1 KB.");
    EXPECT_EQ(copy["path"], d / "Backup");
    // Another entry's place in the list, or one past its end, names no folder of this path.
    for (int at : {0, 2})
      EXPECT_EQ(error_of(h.call("show", {{"path", copy["path"]}, {"reveal", true}, {"folder", at}})),
                "Quillmoor opens only its own reports and the sample files.")
          << at;
    c.change(d);

    // folder must be the entry's own at index, and path must be that entry's path.
    Result<std::string> r = h.call("show", {{"path", copy["path"]}, {"reveal", true}, {"folder", copy["at"]}});
    if (c.error.empty()) {
      EXPECT_EQ(r, Result<std::string>("null")) << c.what << ": " << error_of(r);
      EXPECT_EQ(h.calls.revealed, std::vector<std::string>{d / "Backup"}) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
      EXPECT_TRUE(h.calls.revealed.empty()) << c.what;
    }
  }
}

// A scan after an earlier one of the same place says what changed; the
// folder of a file that lost its last copy may be shown, and nothing else by
// that entry.
TEST(Commands, ASecondScanSaysWhatChangedAndShowsWhereAFileWasLost) {
  Harness h;
  TempDir d;
  write_file(d / "Photos/2019/a.jpg", "photo a");
  write_file(d / "Photos/2019/b.jpg", "photo b, the only one");
  write_file(d / "Photos/c.jpg", "photo a");
  Result<std::string> first = h.scan({{"Photos", d / "Photos"}});
  ASSERT_TRUE(first) << first.error();
  // since is null on a place's first scan, because there is nothing to compare with.
  EXPECT_TRUE(json::parse(*first)["since"].is_null());

  std::filesystem::remove(d / "Photos/2019/b.jpg");
  std::filesystem::remove(d / "Photos/c.jpg");
  Result<std::string> second = h.scan({{"Photos", d / "Photos"}});
  ASSERT_TRUE(second) << second.error();
  json since = json::parse(*second)["since"];
  ASSERT_TRUE(since.is_object()) << *second;
  // b.jpg had no copy, so it is counted as lost. c.jpg had a copy in a.jpg, so its removal is
  // counted as a clean-up that freed space.
  EXPECT_EQ(since["lost"], "1 file (1 KB) is gone and has no copy left: " + (d / "Photos/2019/b.jpg") + ".");
  EXPECT_EQ(since["lost_any"], true);
  EXPECT_EQ(since["lines"][1], "The clean-up freed 1 KB: 1 extra copy removed.");
  EXPECT_EQ(since["path"], d / "Photos/2019");
  EXPECT_EQ(since["names"], json::array({d / "Photos/2019/b.jpg"}));

  // since's path and at reveal the lost file's folder, while the same at with the place's root is
  // refused.
  EXPECT_EQ(h.call("show", {{"path", since["path"]}, {"reveal", true}, {"folder", since["at"]}}),
            Result<std::string>("null"));
  EXPECT_EQ(h.calls.revealed, std::vector<std::string>{d / "Photos/2019"});
  EXPECT_EQ(error_of(h.call("show", {{"path", d / "Photos"}, {"reveal", true}, {"folder", since["at"]}})),
            "Quillmoor opens only its own reports and the sample files.");
}

// The skipped folders: kept in the data folder across starts, checked when
// set, used by the next scan; a damaged or unreadable file is one sentence
// and an empty list, never a failed command.
TEST(Commands, SkippedFoldersAreKeptCheckedAndUsed) {
  Harness h;
  // With no settings file, the answer is an empty list and no problem.
  EXPECT_EQ(h.call("skipped"), Result<std::string>(R"({"rules":[],"problem":null})"));

  TempDir d;
  write_file(d / "Photos/a.jpg", "photo");
  write_file(d / "Photos/VMs/disk.img", "photo");
  write_file(d / "Photos/b.TMP", "photo");
  // The folder rule's trailing slash is dropped, the spaces around the name rule are trimmed, and
  // the repeated *.tmp is kept only once.
  const json rules = json::array({{{"rule", d / "Photos/VMs/"}, {"kind", "folder"}},
                                  {{"rule", " *.tmp "}, {"kind", "name"}},
                                  {{"rule", "*.tmp"}, {"kind", "name"}}});
  Result<std::string> set = h.call("set_skipped", {{"rules", rules}});
  ASSERT_TRUE(set) << set.error();
  const json kept = json::parse(*set)["rules"];
  EXPECT_EQ(kept, json::array({{{"rule", d / "Photos/VMs"}, {"kind", "folder"}}, {{"rule", "*.tmp"}, {"kind", "name"}}}));
  EXPECT_EQ(json::parse(*h.call("skipped"))["rules"], kept);
  struct stat st{};
  ASSERT_EQ(::stat((h.data / "settings.json").c_str(), &st), 0);
  // settings.json is written readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next scan leaves them out and says so.
  Result<std::string> scanned = h.scan({{"Photos", d / "Photos"}});
  ASSERT_TRUE(scanned) << scanned.error();
  json report = json::parse(*scanned)["report"];
  // Only a.jpg counts: VMs is left out as a folder, and b.TMP is left out by *.tmp, so name rules
  // match regardless of case.
  EXPECT_EQ(report["totals"]["files"], 1);
  EXPECT_EQ(report["excluded"].size(), 2u);

  struct Bad {
    json rules;
    const char* sentence;
  };
  // Each refused list answers its sentence and leaves the earlier list in place.
  const Bad bad[] = {
      {json::array({{{"rule", ""}, {"kind", "name"}}}), "A name to skip cannot be empty."},
      {json::array({{{"rule", "a/b"}, {"kind", "name"}}}), "A name to skip is one name, without /: a/b is a path."},
      {json::array({{{"rule", "VMs"}, {"kind", "folder"}}}), "A folder to skip needs its full path, not VMs."},
      {json::array({{{"rule", "x"}, {"kind", "glob"}}}),
       "Command set_skipped: the argument \"rules\" must hold {\"rule\", \"kind\": \"folder\" or \"name\"} objects."},
      {json::object(), "Command set_skipped: the argument \"rules\" must be a list."},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(error_of(h.call("set_skipped", {{"rules", b.rules}})), b.sentence) << b.rules.dump();
    EXPECT_EQ(json::parse(*h.call("skipped"))["rules"], kept) << "a refused list changes nothing";
  }

  // Damaged: one sentence, an empty list, and a scan that leaves nothing out.
  write_file(h.data / "settings.json", "{\"skipped\": [{\"rule\": 7}]");
  EXPECT_EQ(h.call("skipped"),
            Result<std::string>(R"({"rules":[],"problem":"Quillmoor's settings file was damaged, so the skipped )"
                                R"(folders were forgotten. Add them again."})"));
  // Setting the list again mends it.
  EXPECT_TRUE(h.call("set_skipped", {{"rules", json::array()}}));
  EXPECT_EQ(h.call("skipped"), Result<std::string>(R"({"rules":[],"problem":null})"));

  // A data folder that cannot be made (a file stands in its way, also for
  // root): the sentence; reading it is an empty list.
  write_file(h.data / "in the way", "x");
  // The data folder lies under a plain file, so it cannot be made.
  h.system.app_data_dir = [&h]() -> Result<std::string> { return h.data / "in the way/data"; };
  EXPECT_NE(error_of(h.call("set_skipped", {{"rules", rules}})).find("Quillmoor could not keep the skipped folders"),
            std::string::npos);
  // An unmakeable data folder reads as an empty list, not a failed command.
  EXPECT_EQ(json::parse(*h.call("skipped"))["rules"], json::array());
}

// A long scan says how it ended in a notification (the window decides
// whether the person is elsewhere); a short one does not.
TEST(Commands, ALongScanEndsWithANotification) {
  Harness h;
  Tree tree("photo");
  ASSERT_TRUE(h.scan({{"Photos", tree.root()}}));
  EXPECT_TRUE(h.calls.notified.empty());

  // With notify_after at zero, every scan counts as long, so this one's headline is sent as a
  // notification.
  h.running.notify_after = std::chrono::seconds(0);
  Result<std::string> done = h.scan({{"Photos", tree.root()}});
  ASSERT_TRUE(done);
  EXPECT_EQ(h.calls.notified, std::vector<std::string>{json::parse(*done)["headline"]});
  // One that failed (as long) says why.
  Result<std::string> failed = h.scan({{"Gone", tree.dir / "gone"}});
  ASSERT_FALSE(failed);
  // The failure's sentence is sent as the second notification.
  ASSERT_EQ(h.calls.notified.size(), 2u);
  EXPECT_EQ(h.calls.notified[1], failed.error());
}

TEST(Commands, ASecondScanForgetsTheFirstScansSamples) {
  Harness h;
  Tree first("first photo");
  Tree second("second photo");
  ASSERT_TRUE(h.scan({{"First", first.root()}}));
  ASSERT_TRUE(h.scan({{"Second", second.root()}}));
  // What the window allows is forgotten before the second scan's samples.
  std::vector<std::string> allowed = h.calls.allowed;
  // Each scan first allows the empty path, which forgets earlier grants, so two scans give two
  // empty entries.
  ASSERT_EQ(std::count(allowed.begin(), allowed.end(), ""), 2);
  // A reverse find's base() points just past the last empty entry, so after holds only what the
  // second scan allowed.
  std::vector<std::string> after(std::find(allowed.rbegin(), allowed.rend(), "").base(), allowed.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{second.a, second.b}));
  for (bool reveal : {false, true}) {
    // The first scan's samples are refused by text alone and by pair index alike.
    for (const std::string& path : {first.a, first.b}) {
      EXPECT_EQ(error_of(h.call("show", {{"path", path}, {"reveal", reveal}})),
                "Quillmoor opens only its own reports and the sample files.");
      EXPECT_EQ(error_of(h.call("show", {{"path", path}, {"reveal", reveal}, {"pair", 0}})),
                "Quillmoor opens only its own reports and the sample files.");
    }
  }
  EXPECT_TRUE(h.calls.opened.empty() && h.calls.revealed.empty());
}

// Names that differ only in bytes that are not UTF-8 look the same on the
// page: the sample pair tells them apart, and their text alone is refused.
TEST(Commands, SamplesWhoseNamesLookAlikeOpenEachTheirOwnFile) {
  Harness h;
  TempDir dir;
  // The contents differ in length, so an opened file's size shows which of the two was chosen.
  const std::string contents[] = {"one photo", "another, longer photo"};
  // The names differ in one byte that is not UTF-8, and both become the same replacement text on
  // the page.
  const std::string names[] = {"x\xe9.jpg", "x\xe8.jpg"};
  for (int i = 0; i < 2; ++i) {
    write_file(dir / ("Photos/" + names[i]), contents[i]);
    write_file(dir / ("Photos/more/" + names[i]), contents[i]);
  }
  Result<std::string> r = h.scan({{"Photos", dir / "Photos"}});
  ASSERT_TRUE(r) << r.error();
  json pairs = json::parse(*r)["report"]["sample_pairs"];
  ASSERT_EQ(pairs.size(), 2u);
  for (bool reveal : {false, true}) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      h.calls.opened.clear();
      h.calls.revealed.clear();
      std::string text = pairs[i]["path_a"];
      // The pair index picks the real file behind text that could name either.
      EXPECT_EQ(h.call("show", {{"path", text}, {"reveal", reveal}, {"pair", i}}), Result<std::string>("null"));
      std::vector<std::string>& got = reveal ? h.calls.revealed : h.calls.opened;
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(qm::test::read_file(got[0]).size(), pairs[i]["size"].get<std::size_t>()) << i;
      EXPECT_EQ(qm::text::lossy(got[0]), text);
      // Its text alone could be either file.
      EXPECT_EQ(error_of(h.call("show", {{"path", text}, {"reveal", reveal}})),
                "Two sample files have names that look the same here, so Quillmoor cannot tell which one you mean.");
    }
  }
}

TEST(Commands, ASampleWhoseNameIsNotUtf8IsShownByItsText) {
  Harness h;
  TempDir dir;
  std::string a = dir / "Photos/caf\xe9.jpg", b = dir / "Photos/more/caf\xe9 copy.jpg";
  write_file(a, "same photo");
  write_file(b, "same photo");
  Result<std::string> r = h.scan({{"Photos", dir / "Photos"}});
  ASSERT_TRUE(r) << r.error();
  json pair = json::parse(*r)["report"]["sample_pairs"][0];
  std::set<std::string> texts{pair["path_a"], pair["path_b"]};
  // Each invalid byte appears as U+FFFD in the report's text.
  EXPECT_EQ(texts, (std::set<std::string>{dir / "Photos/caf\xef\xbf\xbd.jpg", dir / "Photos/more/caf\xef\xbf\xbd copy.jpg"}));
  for (bool reveal : {false, true}) {
    // Text alone is enough when only one sample matches it, and the hooks receive the file's real
    // bytes.
    EXPECT_EQ(h.call("show", {{"path", dir / "Photos/caf\xef\xbf\xbd.jpg"}, {"reveal", reveal}}), Result<std::string>("null"));
  }
  EXPECT_EQ(h.calls.opened, std::vector<std::string>{a});
  EXPECT_EQ(h.calls.revealed, std::vector<std::string>{a});
}

TEST(Commands, ShowAnswersTheSystemsFailures) {
  Harness h;
  std::string report = h.data / "scans/x/report.html";
  write_file(report, "<html>");
  h.open_result = fail("No application is registered as handling this file");
  h.reveal_result = fail("The name org.freedesktop.FileManager1 was not provided by any .service files");
  EXPECT_EQ(error_of(h.call("show", {{"path", report}, {"reveal", false}})), h.open_result.error());
  EXPECT_EQ(error_of(h.call("show", {{"path", report}, {"reveal", true}})), h.reveal_result.error());

  h.system.app_data_dir = [] { return Result<std::string>(fail("No data folder here.")); };
  // The report exists, so the data folder must be found to judge it, and the hook's failure
  // becomes the answer.
  EXPECT_EQ(error_of(h.call("show", {{"path", report}, {"reveal", false}})), "No data folder here.");
  // A missing path answers as gone before the data folder is asked for.
  EXPECT_EQ(error_of(h.call("show", {{"path", h.data / "gone"}, {"reveal", false}})),
            "That file is no longer there.");

  // A data folder that is no absolute path holds nothing.
  h.system.app_data_dir = [] { return Result<std::string>(""); };
  EXPECT_EQ(error_of(h.call("show", {{"path", report}, {"reveal", false}})),
            "Quillmoor opens only its own reports and the sample files.");
}

TEST(Commands, ShowRevealAnswersWhenTheFileManagerDoes) {
  Harness h;
  std::string report = h.data / "r.html";
  write_file(report, "<html>");
  std::promise<std::function<void(Result<void>)>> asked;
  h.system.reveal = [&](const std::string&, std::function<void(Result<void>)> done) { asked.set_value(std::move(done)); };
  auto answer = h.start("show", {{"path", report}, {"reveal", true}});
  auto asked_future = asked.get_future();
  ASSERT_EQ(asked_future.wait_for(patience), std::future_status::ready);
  std::function<void(Result<void>)> later = asked_future.get();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  later(fail("no file manager"));
  // A second answer from the file manager is ignored; the first one, a failure, is the reply.
  later({});
  EXPECT_EQ(error_of(answer.get()), "no file manager");
}

TEST(Commands, TheDefaultSystemAnswersEveryHook) {
  ScopedEnv xdg("XDG_DATA_HOME", "/tmp/qm-data-home");
  System system = default_system();
  Result<std::string> data = system.app_data_dir();
  ASSERT_TRUE(data);
  // With XDG_DATA_HOME set, the data folder is that folder with the app's id added.
  EXPECT_EQ(*data, "/tmp/qm-data-home/app.quillmoor.Quillmoor");

  Running running;
  Tasks tasks;
  std::vector<Result<std::string>> answers;
  for (auto [name, args] : std::initializer_list<std::pair<const char*, json>>{
           {"pick_folders", json::object()}, {"open_link", {{"link", "site"}}}, {"show", {{"path", "/tmp"}, {"reveal", true}}}}) {
    std::promise<Result<std::string>> answer;
    dispatch(running, system, tasks, name, args, [&](Result<std::string> r) { answer.set_value(std::move(r)); });
    auto got = answer.get_future();
    ASSERT_EQ(got.wait_for(patience), std::future_status::ready) << name;
    answers.push_back(got.get());
  }
  // The default picker answers an empty list and open_link answers null, while /tmp is refused
  // because it lies outside the data folder and is no sample.
  EXPECT_EQ(answers, (std::vector<Result<std::string>>{"[]", "null",
                                                       fail("Quillmoor opens only its own reports and the sample files.")}));
}

}  // namespace
