// The window's commands: nine named commands and the "scan-progress" event,
// answered without any window so that they can be driven by tests. The window
// fills `System` with the real calls; the tests fill it with recorders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm/result.h"

namespace qm::app {

// A sample file of the last successful scan, as that scan read it.
struct Sample {
  std::string text;   // its path as the page has it (bytes that are not UTF-8 as U+FFFD)
  std::string bytes;  // its path as the file system has it
  std::string root;   // its place's root: it is opened again only beneath it
  std::uint32_t dev = 0;  // the scan's device (its low 32 bits) and inode; ino 0: unknown
  std::uint64_t ino = 0;
  bool folder = false;  // a whole-folder entry's folder, not a sample file
};

// The process-wide state of the commands: one per process. The two members
// have their own locks and no code holds both.
struct Running {
  std::mutex samples_lock;
  // Each sample pair's two files in report order (a, then b), replaced whole
  // by each successful scan.
  std::vector<Sample> samples;
  // The folder of each whole-folder entry, in the order of the report's
  // sentences; replaced with the samples.
  std::vector<Sample> folders;

  // A scan that took at least this long says how it ended in a notification.
  std::chrono::steady_clock::duration notify_after = std::chrono::seconds(30);

  std::mutex slot_lock;
  std::shared_ptr<std::atomic<bool>> slot;  // the running scan's stop flag; null when none runs
};

// Empties the slot when destroyed, whatever route the scan command ends by.
struct FreeSlot {
  Running& running;
  explicit FreeSlot(Running& r) : running(r) {}
  ~FreeSlot();
  FreeSlot(const FreeSlot&) = delete;
  FreeSlot& operator=(const FreeSlot&) = delete;
};

// The calls the commands make of the system. Every hook may be called from
// any thread unless said otherwise.
struct System {
  // Allows one file (a canonical or plain path) in the page's local-file
  // scope. The empty path, which names no file, forgets every file allowed
  // before: each scan's samples take the place of the last scan's.
  std::function<void(const std::string& path)> allow_file;
  // Opens a file path or a URI with the default application.
  std::function<Result<void>(const std::string& target)> open;
  // Opens a sample with the default application, handed on as `fd`: open for
  // reading and checked to be the very file the scan read. `path` is where it
  // lies, for a system that can only open by path. `fd` stays the caller's.
  std::function<Result<void>(int fd, const std::string& path)> open_file;
  // Shows the file in the file manager, selected; `done` gets the outcome
  // (the system's error text on failure), possibly later and on another thread.
  std::function<void(const std::string& path, std::function<void(Result<void>)> done)> reveal;
  // Opens the folder picker titled `title`; `done` gets the chosen paths
  // (empty when dismissed). Called on the caller's thread; may answer later.
  std::function<void(const std::string& title,
                     std::function<void(std::vector<std::string>)> done)>
      pick_folders;
  // Sends an event with a JSON payload to the page.
  std::function<void(const std::string& event, const std::string& payload)> emit;
  // The application-data folder, or the sentence why there is none.
  std::function<Result<std::string>()> app_data_dir;
  // Ends the process with `status` (after the current command has answered
  // where the window can).
  std::function<void(int status)> exit;
  // Tells the person, in a desktop notification, what a long scan came to,
  // unless the window has the focus; clicking it brings the window forward.
  std::function<void(const std::string& text)> notify;
};

// A System whose app_data_dir is the platform layer's and whose other hooks
// do nothing and succeed.
System default_system();

// The answer of a command: its JSON result as text, or the person's sentence.
// Called exactly once: on the caller's thread for the inline commands, on a
// worker thread for `find_sources`, `describe`, `start_scan` and `show` (they
// touch places that may never answer), and from the hook's answer for
// `pick_folders` and for `show` with `reveal`.
using Reply = std::function<void(Result<std::string>)>;

// Owns the worker threads of running tasks; joining them on destruction
// (after asking a running scan to stop) so none outlives the state it uses.
// Declare it after the `Running` its tasks use, so that it is destroyed first.
struct Tasks {
  std::mutex lock;
  std::vector<std::jthread> threads;
  // One per thread, same position: set as the thread's last act, so that
  // finished threads are joined when the next one starts.
  std::vector<std::shared_ptr<std::atomic<bool>>> finished;
  ~Tasks();
};

// Runs `work` on a thread of its own owned by `tasks`; false when no thread
// could be made.
bool run_task(Tasks& tasks, std::function<void(std::stop_token)> work);

// Asks every task to stop and waits up to `wait` for them all to end; true
// when none is left. A task stuck in the file system (a mount that never
// answers) may never end: then the process must end without joining it.
bool settle(Tasks& tasks, std::chrono::milliseconds wait);

// Sets the running scan's stop flag; true when a scan was running.
bool stop_scan(Running& running);

// How long a stopped scan may take to end before it is left behind, its
// answer given and its slot freed.
inline constexpr std::chrono::milliseconds stop_grace{500};

// One message of the page: a command's name and its arguments.
struct Request {
  std::string command;
  nlohmann::json args;
};

// Messages larger or more deeply nested than this are refused before they
// are parsed: a deep one would exhaust the stack when copied.
inline constexpr std::size_t message_size_limit = 16u << 20;
inline constexpr std::size_t message_depth_limit = 64;

// Reads one message of the page ({"command": name, "args": object}).
Result<Request> read_request(std::string_view text);

// Runs the command `name` with its `args` (a JSON object). Returns false,
// without replying, when no command has that name. Malformed arguments reply
// with one sentence naming the command and the key; the command does not run.
// Commands without arguments accept an object (keys ignored) or null. A scan
// keeps its own copy of `system`; `running` must outlive `tasks`.
bool dispatch(Running& running, const System& system, Tasks& tasks, std::string_view name,
              const nlohmann::json& args, Reply reply);

// The product website and the two paid plans' keys. The page has its own copy of
// the keys (the plan buttons' data-plan in web/index.html, and web/mock.js): keep them alike.
inline constexpr std::string_view site_url = "https://quillmoor.app/";
inline constexpr std::string_view plan_keys[2] = {"personal", "family"};

// The target that `open_link` opens for `key`; none for an unknown key.
std::optional<std::string> link_target(std::string_view key);

}  // namespace qm::app
