#include "commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "qm/describe.h"
#include "qm/digest_cache.h"
#include "qm/discover.h"
#include "qm/fd.h"
#include "qm/hash.h"
#include "qm/json.h"
#include "qm/scan_answer.h"
#include "settings.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/report.h"
#include "qm/scan.h"
#include "qm/scan_outputs.h"
#include "qm/scan_setup.h"
#include "qm/source.h"
#include "qm/text.h"

namespace qm::app {

namespace {

constexpr const char* already_running = "A scan is already running. Wait for it, or stop it first.";
constexpr const char* gone = "That file is no longer there.";
constexpr const char* no_thread = "Quillmoor could not run this: the system has no thread to spare.";
constexpr const char* not_ours = "Quillmoor opens only its own reports and the sample files.";
constexpr const char* picker_title = "Add folders or drives";
constexpr const char* stopped = "Scan stopped.";

std::string errno_text(int err) { return std::generic_category().message(err); }

// ---- Arguments ------------------------------------------------------------

std::string arg_error(std::string_view command, std::string_view rest) {
  return "Command " + std::string(command) + ": " + std::string(rest);
}

std::string key_error(std::string_view command, std::string_view key, std::string_view what) {
  return arg_error(command, "the argument \"" + std::string(key) + "\" " + std::string(what));
}

// Commands without arguments take an object (its keys ignored) or nothing.
std::optional<std::string> check_no_args(std::string_view command, const nlohmann::json& args) {
  if (args.is_null() || args.is_object()) return std::nullopt;
  return arg_error(command, "the arguments must be a JSON object.");
}

// Reads the member `key` of `args` (an object) as T; extra keys are ignored.
template <class T>
Result<T> member(std::string_view command, const nlohmann::json& args, std::string_view key,
                 std::string_view label = {}) {
  if (label.empty()) label = key;
  if (!args.is_object()) return fail(arg_error(command, "the arguments must be a JSON object."));
  auto it = args.find(key);
  if (it == args.end()) return fail(key_error(command, label, "is missing."));
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return fail(key_error(command, label, "must be a string."));
    return it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fail(key_error(command, label, "must be true or false."));
    return it->template get<bool>();
  } else {
    return *it;
  }
}

// The page's places; it names each one.
Result<std::vector<Place>> source_inputs(const nlohmann::json& args) {
  constexpr std::string_view command = "start_scan";
  Result<nlohmann::json> list = member<nlohmann::json>(command, args, "sources");
  if (!list) return fail(list.error());
  if (!list->is_array()) return fail(key_error(command, "sources", "must be an array."));
  std::vector<Place> inputs;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    std::string at = "sources[" + std::to_string(i) + "]";
    if (!item.is_object()) return fail(key_error(command, at, "must be an object."));
    Result<std::string> name = member<std::string>(command, item, "name", at + ".name");
    if (!name) return fail(name.error());
    Result<std::string> path = member<std::string>(command, item, "path", at + ".path");
    if (!path) return fail(path.error());
    inputs.push_back({std::move(*name), std::move(*path)});
  }
  return inputs;
}

// ---- Messages -------------------------------------------------------------

// The deepest nesting of arrays and objects in JSON text, counted without
// parsing it; strings are skipped. Stops counting past `limit`.
std::size_t nesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// ---- Inline commands ------------------------------------------------------

std::string find_sources() {
  const char* home = getenv("HOME");
  return to_json(discover(home ? home : "/"));
}

std::string cancel_scan(Running& running) {
  stop_scan(running);
  return "null";
}

// A reply that answers once however often the hook calls back.
template <class A>
std::function<void(A)> once(Reply reply, std::type_identity_t<std::function<Result<std::string>(A)>> answer) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [reply = std::move(reply), answer = std::move(answer), done](A a) {
    if (!done->exchange(true)) reply(answer(std::move(a)));
  };
}

constexpr const char* changed =
    "That file changed since the scan: something else is in its place now, so Quillmoor left it alone. "
    "Scan again to see what is there.";
constexpr const char* folder_gone = "That folder is no longer there.";
constexpr const char* folder_changed =
    "That folder changed since the scan: something else is in its place now, so Quillmoor left it alone. "
    "Scan again to see what is there.";
constexpr const char* alike =
    "Two sample files have names that look the same here, so Quillmoor cannot tell which one you mean.";

// The sample the page means by `path`. With `pair`, the file of that sample
// pair whose text or path it is: names that differ only in bytes that are not
// UTF-8 look the same on the page. Without, the one sample of that text or
// path, or whose path `path` resolves to. With `folder`, that whole-folder
// entry's folder. None when no sample is meant.
Result<std::optional<Sample>> sample_named(Running& running, const std::string& path, std::optional<std::uint64_t> pair,
                                           std::optional<std::uint64_t> folder) {
  {
    std::lock_guard lock(running.samples_lock);
    const std::vector<Sample>& all = running.samples;
    if (folder) {
      if (*folder >= running.folders.size()) return std::optional<Sample>();
      const Sample& f = running.folders[*folder];
      if (f.text == path || f.bytes == path) return f;
      return std::optional<Sample>();
    }
    if (pair) {
      if (*pair >= all.size() / 2) return std::optional<Sample>();
      for (std::uint64_t at : {*pair * 2, *pair * 2 + 1})
        if (all[at].text == path || all[at].bytes == path) return all[at];
      return std::optional<Sample>();
    }
    const Sample* found = nullptr;
    const std::vector<Sample>& folders = running.folders;
    for (const std::vector<Sample>* list : {&all, &folders})
      for (const Sample& s : *list) {
        if (s.text != path && s.bytes != path) continue;
        if (found && found->bytes != s.bytes) return fail(alike);
        found = &s;
      }
    if (found) return *found;
  }
  // Resolved outside the lock: the path may lie on a mount that never answers.
  std::optional<std::string> file = platform::real_path(path);
  if (!file) return std::optional<Sample>();
  std::lock_guard lock(running.samples_lock);
  for (const Sample& s : running.samples)
    if (s.bytes == *file) return s;
  return std::optional<Sample>();
}

// Opens `s` beneath its place's root with no link followed on the way; the
// root itself for a folder entry that is a whole place.
Result<platform::Fd> open_beneath(const Sample& s) {
  std::string_view rel = s.bytes;
  if (s.root.empty() || !path::starts_with(s.bytes, s.root) || s.bytes.size() < s.root.size()) return fail(changed);
  rel.remove_prefix(s.root.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  platform::Fd root(::open(s.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (rel.empty()) {
    if (root.fd < 0) return fail(errno == ENOENT ? gone : errno == ELOOP || errno == ENOTDIR ? changed : errno_text(errno));
    return root;
  }
  Wanted wanted;
  wanted.dir = root.fd;
  wanted.path = rel;
  wanted.beneath = true;
  // Non-blocking, so that a FIFO put in its place cannot hang the worker.
  platform::Fd fd(root.fd < 0 ? -1 : open_wanted(wanted, O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) {
    int err = errno;
    if (err == ENOENT) return fail(gone);
    if (err == ELOOP || err == EXDEV || err == ENOTDIR) return fail(changed);
    return fail(errno_text(err));
  }
  return fd;
}

// Opens `s` again as the scan found it: beneath its place's root, and still
// the file (or folder) of the scan's device and inode.
Result<platform::Fd> reopen(const Sample& s) {
  if (s.ino == 0) return fail(s.folder ? gone : changed);  // a folder that was not there to be seen
  Result<platform::Fd> fd = open_beneath(s);
  if (!fd) return fail(fd.error());
  struct stat st{};
  if (::fstat(fd->fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(gone);
  if (st.st_ino != s.ino || static_cast<std::uint32_t>(st.st_dev) != s.dev) return fail(changed);
  if (int fl = ::fcntl(fd->fd, F_GETFL); fl >= 0) ::fcntl(fd->fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void show_sample(const System& system, const Sample& sample, bool reveal, const Reply& reply) {
  Result<platform::Fd> fd = reopen(sample);
  if (!fd && sample.folder)
    return reply(fail(fd.error() == gone ? folder_gone : fd.error() == changed ? folder_changed : fd.error()));
  if (!fd) return reply(fail(fd.error()));
  if (reveal) {
    fd->reset();
    // The file manager takes only a path: the one just checked.
    if (!system.reveal) return reply("null");
    system.reveal(sample.bytes, once<Result<void>>(reply, [](Result<void> r) -> Result<std::string> {
                    if (!r) return fail(r.error());
                    return "null";
                  }));
    return;
  }
  Result<void> opened = system.open_file ? system.open_file(fd->fd, sample.bytes)
                        : system.open    ? system.open(sample.bytes)
                                         : Result<void>();
  if (!opened) return reply(fail(opened.error()));
  reply("null");
}

void show(Running& running, const System& system, const std::string& path, std::optional<std::uint64_t> pair,
          std::optional<std::uint64_t> folder, bool reveal, const Reply& reply) {
  Result<std::optional<Sample>> sample = sample_named(running, path, pair, folder);
  if (!sample) return reply(fail(sample.error()));
  if (*sample) return show_sample(system, **sample, reveal, reply);

  // Else one of Quillmoor's own files. Resolved once: from here on only the
  // canonical path is used.
  std::optional<std::string> file = platform::real_path(path);
  if (!file) return reply(fail(gone));

  Result<std::string> data = system.app_data_dir ? system.app_data_dir() : fail("Quillmoor has no data folder.");
  if (!data) return reply(fail(data.error()));
  std::string base = platform::real_path(*data).value_or(*data);

  // A data folder that is not an absolute path would hold every path.
  bool inside = path::is_absolute(base) && path::starts_with(*file, base);
  if (!inside) return reply(fail(not_ours));
  // What is handed on must still be a file or a folder at that very path: not
  // a link put in its place since, nor a FIFO that would hang what opens it.
  if (!platform::file_or_folder_at(*file)) return reply(fail(gone));

  if (reveal) {
    if (!system.reveal) return reply("null");
    system.reveal(*file, once<Result<void>>(reply, [](Result<void> r) -> Result<std::string> {
                    if (!r) return fail(r.error());
                    return "null";
                  }));
    return;
  }
  struct stat st;
  if (stat(file->c_str(), &st) != 0) return reply(fail(errno_text(errno)));
  if (system.open) {
    if (Result<void> opened = system.open(*file); !opened) return reply(fail(opened.error()));
  }
  reply("null");
}

Result<std::string> open_link(const System& system, const std::string& key) {
  std::optional<std::string> target = link_target(key);
  if (!target) return fail("Unknown link: " + key);
  if (system.open) {
    if (Result<void> opened = system.open(*target); !opened) return fail(opened.error());
  }
  return "null";
}

std::string smoke_source() {
  const char* value = getenv("QM_SMOKE");
  if (value == nullptr || value[0] == '\0' || !text::is_utf8(value)) return "null";
  bool reveal = getenv("QM_SMOKE_REVEAL") != nullptr;
  return json::Writer().begin_list().text(value).flag(reveal).end_list().take();
}

void smoke_done(const System& system, const std::string& summary) {
  std::string line = "SMOKE " + summary + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (system.exit) system.exit(summary.starts_with("ERROR") ? 1 : 0);
}

// ---- The scan -------------------------------------------------------------

// One scan on a worker of its own, which the command waits for. A read that
// never returns (a mount that stopped answering) keeps that worker forever:
// the command then leaves it behind after a stop, and nothing it does
// afterwards reaches the page, the scan folder or the digest cache.
struct ScanJob {
  std::mutex lock;
  std::condition_variable done_cv;
  std::optional<Result<ScanResult>> result;
  std::shared_ptr<std::atomic<bool>> left_behind = std::make_shared<std::atomic<bool>>(false);
  // The scan folder, once written whole with no stop before: from then on a
  // stop comes too late, and the command waits for the scan's answer.
  std::optional<std::string> folder;
};

// Writes the scan folder, on the scan's worker while the digests are stored.
// The answer and the disk agree: a stop that came before the folder was whole
// (the command may have answered "Scan stopped." already) removes it, and a
// folder kept is never left behind. The stop is looked at under the job's
// lock, where the command decides to leave the scan behind.
Result<void> write_scan(ScanJob& job, const System& system, const std::atomic<bool>& stop, const ScanResult& done) {
  std::optional<std::string> folder;
  auto write = [&]() -> Result<void> {
    Result<std::string> data = system.app_data_dir ? system.app_data_dir() : fail("Quillmoor has no data folder.");
    if (!data) return fail(data.error());
    Result<std::string> made = make_scan_folder(scans_folder(*data), done.report.generated_at);
    if (!made) return fail(made.error());
    folder = std::move(*made);
    return write_outputs(*folder, done);
  };
  Result<void> written = write();
  std::lock_guard held(job.lock);
  if (stop.load()) {
    std::error_code ec;
    if (folder) std::filesystem::remove_all(*folder, ec);
    return fail(stopped);
  }
  if (written) job.folder = std::move(folder);
  return written;
}

// Waits for the job; after `flag` is set, at most stop_grace more, unless
// its scan folder is written and kept.
Result<ScanResult> wait_for_scan(ScanJob& job, const std::atomic<bool>& flag) {
  std::unique_lock lock(job.lock);
  std::optional<std::chrono::steady_clock::time_point> stop_seen;
  while (!job.result) {
    job.done_cv.wait_for(lock, std::chrono::milliseconds(20));
    if (job.result || !flag.load() || job.folder) continue;
    auto now = std::chrono::steady_clock::now();
    if (!stop_seen) stop_seen = now;
    else if (now - *stop_seen >= stop_grace) {
      job.left_behind->store(true);
      return fail(stopped);
    }
  }
  return std::move(*job.result);
}

// The scan's progress records for the page, until the scan is left behind.
ProgressFn progress_to(const System& system, std::shared_ptr<std::atomic<bool>> left_behind) {
  return [emit = system.emit, left_behind = std::move(left_behind)](Progress p) {
    if (!emit || left_behind->load()) return;
    try {
      emit("scan-progress", p.to_json());
    } catch (...) {
      // A progress record that cannot be delivered does not concern the scan.
    }
  };
}

// Starts the job: the places checked, then the scan; false when no thread could be made.
bool start_job(Tasks& tasks, std::shared_ptr<ScanJob> job, std::vector<Place> inputs, ScanOptions options,
               ProgressFn progress) {
  return run_task(tasks, [job, inputs = std::move(inputs), options = std::move(options),
                          progress = std::move(progress)](std::stop_token) {
    Result<ScanResult> result = fail(stopped);
    try {
      Result<std::vector<Source>> sources = sources_of(inputs, options.cancel.get(), options.exclude);
      result = sources ? scan(*sources, options, progress) : fail(sources.error());
    } catch (const std::exception& e) {
      result = fail(e.what());
    } catch (...) {
      result = fail("The scan ended abnormally.");
    }
    std::lock_guard lock(job->lock);
    job->result = std::move(result);
    job->done_cv.notify_all();
  });
}

// A folder the page may show, as it is now (the scan lists files, not
// folders): its device and inode, when it is a folder beneath `root`.
Sample folder_sample(std::string text, std::string bytes, std::string root) {
  Sample folder;
  folder.folder = true;
  folder.text = std::move(text);
  folder.bytes = std::move(bytes);
  folder.root = std::move(root);
  struct stat st{};
  if (Result<platform::Fd> fd = open_beneath(folder); fd && ::fstat(fd->fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    folder.dev = static_cast<std::uint32_t>(st.st_dev);
    folder.ino = st.st_ino;
  }
  return folder;
}

// The samples of the scan just answered become the files the page may show
// and open, in place of the last scan's, each with what the scan read of it.
void keep_samples(Running& running, const System& system, const ScanResult& result) {
  auto allow = [&system](const std::string& file) {
    if (!system.allow_file) return;
    try {
      system.allow_file(file);
    } catch (...) {
      // A thumbnail that cannot be shown is no reason to lose the scan.
    }
  };
  const Report& report = result.report;
  std::map<std::string_view, const ScannedFile*> read;
  for (const SamplePair& pair : report.sample_pairs)
    for (const std::string* bytes : {&pair.bytes_a, &pair.bytes_b}) read.emplace(*bytes, nullptr);
  for (const ScannedFile& f : result.files)
    if (auto it = read.find(f.path); it != read.end()) it->second = &f;

  std::vector<Sample> samples;
  allow("");
  for (const SamplePair& pair : report.sample_pairs) {
    for (auto [text, bytes] : {std::pair{&pair.path_a, &pair.bytes_a}, std::pair{&pair.path_b, &pair.bytes_b}}) {
      Sample sample;
      sample.text = *text;
      sample.bytes = bytes->empty() ? *text : *bytes;
      if (auto it = read.find(*bytes); it != read.end() && it->second) {
        const ScannedFile& f = *it->second;
        if (f.source_id < result.sources.size()) sample.root = result.sources[f.source_id].root;
        sample.dev = f.dev;
        sample.ino = f.ino;
      }
      allow(sample.bytes);
      // The window serves files by their canonical path.
      if (std::optional<std::string> c = platform::real_path(sample.bytes); c && *c != sample.bytes) allow(*c);
      samples.push_back(std::move(sample));
    }
  }
  // Each whole-folder entry's folder.
  std::vector<Sample> folders;
  for (const FolderLine& line : folder_lines(report)) {
    std::string root;
    for (const Source& s : result.sources)
      if (s.name == line.source) root = s.root;
    folders.push_back(folder_sample(line.path, line.path_bytes.empty() ? line.path : line.path_bytes, root));
  }
  // Then the folder of the first file that lost its last copy, where it was.
  if (report.since && !report.since->lost_paths.empty()) {
    const std::string bytes = lost_folder(report.since->first_lost_bytes.empty() ? report.since->lost_paths.front()
                                                                                  : report.since->first_lost_bytes);
    std::string root;
    for (const Source& s : result.sources)
      if (path::starts_with(bytes, s.root) && s.root.size() > root.size()) root = s.root;
    folders.push_back(folder_sample(lost_folder(report.since->lost_paths.front()), bytes, root));
  }
  std::lock_guard lock(running.samples_lock);
  running.samples.swap(samples);
  running.folders.swap(folders);
}

Result<std::string> run_scan(Running& running, const System& system, Tasks& tasks,
                             const std::vector<Place>& inputs, std::stop_token stop) {
  if (auto refused = too_many_sources(inputs.size())) return fail(*refused);
  for (const Place& input : inputs)
    if (auto refused = name_too_long(input.name.value_or(""))) return fail(*refused);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool busy;
  {
    std::lock_guard lock(running.slot_lock);
    busy = running.slot != nullptr;
    if (!busy) running.slot = flag;
  }
  // Bad input is reported as such even while another scan runs.
  if (busy) {
    Result<std::vector<Source>> checked = sources_of(inputs);
    return fail(checked ? std::string(already_running) : checked.error());
  }
  FreeSlot guard(running);
  // Shutting the tasks down stops the scan too, so that joining it is quick.
  std::stop_callback on_stop(stop, [flag] { flag->store(true); });
  auto start = std::chrono::steady_clock::now();

  ScanOptions options;
  options.cancel = flag;
  // Without a data folder the scan reads everything and fails only when it is written.
  if (system.app_data_dir) {
    Result<std::string> data = system.app_data_dir();
    use_data_folder(options, data);
    if (data) {
      options.compare_with = scans_folder(*data);
      // The person's skipped folders; a damaged file was told when the page read it.
      options.exclude = read_skipped(*data).rules;
    }
  }

  auto job = std::make_shared<ScanJob>();
  options.discard = job->left_behind;
  options.finish = [job, system, flag](const ScanResult& done) { return write_scan(*job, system, *flag, done); };
  if (!start_job(tasks, job, inputs, std::move(options), progress_to(system, job->left_behind)))
    return fail("Quillmoor could not start a scan: the system has no thread to spare.");
  Result<ScanResult> result = wait_for_scan(*job, *flag);
  // A long scan, however it ended, is told to a person who has gone elsewhere.
  if (system.notify && std::chrono::steady_clock::now() - start >= running.notify_after)
    system.notify(result ? headline(result->report) : result.error());
  if (!result) return fail(result.error());
  const Report& report = result->report;
  const std::string& folder = *job->folder;  // written before the result, which the wait saw under the lock
  keep_samples(running, system, *result);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome_json(report, folder, seconds);
}

// Joins the threads that have answered. Called with the lock held.
void reap(Tasks& tasks) {
  for (std::size_t i = tasks.threads.size(); i-- > 0;) {
    if (!tasks.finished[i]->load()) continue;
    tasks.threads[i].join();
    tasks.threads.erase(tasks.threads.begin() + static_cast<std::ptrdiff_t>(i));
    tasks.finished.erase(tasks.finished.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Runs a command on a task, so that nothing that may touch a source (and so
// wait on a mount that never answers) runs on the caller's thread. The task
// never ends by an exception: it becomes the answer.
// Runs `work` on a task of its own; when no thread can be made, that is the answer.
void start_task(Tasks& tasks, const Reply& reply, std::function<void(std::stop_token)> work) {
  if (!run_task(tasks, std::move(work))) reply(fail(no_thread));
}

void on_task(Tasks& tasks, const Reply& reply, std::function<Result<std::string>(std::stop_token)> work,
             const char* abnormal = "The command ended abnormally.") {
  start_task(tasks, reply, [reply, work = std::move(work), abnormal](std::stop_token stop) {
    Result<std::string> answer = fail(abnormal);
    try {
      answer = work(std::move(stop));
    } catch (const std::exception& e) {
      answer = fail(e.what());
    } catch (...) {
    }
    reply(std::move(answer));
  });
}

void pick_folders(const System& system, const Reply& reply) {
  auto answer = [](std::vector<std::string> paths) -> Result<std::string> {
    return json::Writer().texts(paths).take();
  };
  if (!system.pick_folders) return reply(answer({}));
  system.pick_folders(picker_title, once<std::vector<std::string>>(reply, answer));
}

}  // namespace

// ---- The running scan and the tasks ---------------------------------------

FreeSlot::~FreeSlot() {
  std::lock_guard lock(running.slot_lock);
  running.slot.reset();
}

Tasks::~Tasks() {
  std::vector<std::jthread> all;
  {
    std::lock_guard guard(lock);
    all = std::move(threads);
    finished.clear();
  }
  // Ask every scan to stop before waiting for any of them.
  for (std::jthread& t : all) t.request_stop();
}

bool run_task(Tasks& tasks, std::function<void(std::stop_token)> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks.lock);
  reap(tasks);
  try {
    tasks.finished.reserve(tasks.finished.size() + 1);
    tasks.threads.emplace_back([work = std::move(work), finished](std::stop_token stop) {
      work(std::move(stop));
      finished->store(true);
    });
  } catch (const std::exception&) {
    return false;
  }
  tasks.finished.push_back(std::move(finished));
  return true;
}

bool settle(Tasks& tasks, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  {
    std::lock_guard lock(tasks.lock);
    for (std::jthread& t : tasks.threads) t.request_stop();
  }
  for (;;) {
    {
      std::lock_guard lock(tasks.lock);
      reap(tasks);
      if (tasks.threads.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool stop_scan(Running& running) {
  std::lock_guard lock(running.slot_lock);
  if (!running.slot) return false;
  running.slot->store(true);
  return true;
}

Result<Request> read_request(std::string_view text) {
  const std::string unreadable = "The page sent a command the window cannot read.";
  if (text.size() > message_size_limit || nesting(text, message_depth_limit) > message_depth_limit)
    return fail("The page sent a command too large or too deeply nested for the window to read.");
  auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return fail(unreadable);
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return fail(unreadable);
  Request out;
  out.command = command->get<std::string>();
  if (auto args = request.find("args"); args != request.end()) out.args = std::move(*args);
  else out.args = nlohmann::json::object();
  return out;
}

System default_system() {
  System s;
  s.allow_file = [](const std::string&) {};
  s.open = [](const std::string&) -> Result<void> { return {}; };
  s.open_file = [](int, const std::string&) -> Result<void> { return {}; };
  s.reveal = [](const std::string&, std::function<void(Result<void>)> done) { done({}); };
  s.pick_folders = [](const std::string&, std::function<void(std::vector<std::string>)> done) { done({}); };
  s.emit = [](const std::string&, const std::string&) {};
  s.app_data_dir = data_folder;
  s.exit = [](int) {};
  s.notify = [](const std::string&) {};
  return s;
}

std::optional<std::string> link_target(std::string_view key) {
  if (key == "full-disk-access") return "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  if (key == "site") return std::string(site_url) + "?ref=app";
  for (std::string_view plan : plan_keys)
    if (key == plan) return std::string(site_url) + "buy?plan=" + std::string(plan) + "&ref=app";
  return std::nullopt;
}

bool dispatch(Running& running, const System& system, Tasks& tasks, std::string_view name,
              const nlohmann::json& args, Reply reply) {
  auto without_args = [&](auto&& run) {
    if (std::optional<std::string> bad = check_no_args(name, args)) return reply(fail(*bad));
    run();
  };
  if (name == "find_sources") {
    without_args([&] { on_task(tasks, reply, [](std::stop_token) -> Result<std::string> { return find_sources(); }); });
  } else if (name == "describe") {
    Result<std::string> path = member<std::string>(name, args, "path");
    if (!path) reply(fail(path.error()));
    else on_task(tasks, reply, [path = std::move(*path)](std::stop_token) { return describe_json(path); });
  } else if (name == "pick_folders") {
    without_args([&] { pick_folders(system, reply); });
  } else if (name == "start_scan") {
    Result<std::vector<Place>> inputs = source_inputs(args);
    if (!inputs) reply(fail(inputs.error()));
    else
      on_task(
          tasks, reply,
          [&running, &tasks, system, inputs = std::move(*inputs)](std::stop_token stop) {
            return run_scan(running, system, tasks, inputs, std::move(stop));
          },
          "The scan ended abnormally.");
  } else if (name == "skipped") {
    without_args([&] {
      on_task(tasks, reply, [system](std::stop_token) -> Result<std::string> {
        Result<std::string> data = system.app_data_dir ? system.app_data_dir() : fail("Quillmoor has no data folder.");
        return skipped_json(data ? read_skipped(*data) : Skipped{{}, data.error()});
      });
    });
  } else if (name == "set_skipped") {
    Result<nlohmann::json> list = member<nlohmann::json>(name, args, "rules");
    if (!list) {
      reply(fail(list.error()));
    } else {
      // On a task: a folder's path is resolved on its file system, which may not answer.
      on_task(tasks, reply, [system, list = std::move(*list)](std::stop_token) -> Result<std::string> {
        Result<std::vector<ExcludeRule>> rules = rules_from(list, "Command set_skipped: the argument \"rules\"");
        if (!rules) return fail(rules.error());
        Result<std::string> data = system.app_data_dir ? system.app_data_dir() : fail("Quillmoor has no data folder.");
        if (!data) return fail(data.error());
        if (Result<void> kept = write_skipped(*data, *rules); !kept) return fail(kept.error());
        return skipped_json(read_skipped(*data));
      });
    }
  } else if (name == "cancel_scan") {
    without_args([&] { reply(cancel_scan(running)); });
  } else if (name == "show") {
    Result<std::string> path = member<std::string>(name, args, "path");
    Result<bool> reveal = path ? member<bool>(name, args, "reveal") : fail(path.error());
    // Optional: the sample pair or the whole-folder entry the page shows, to
    // tell apart names that look alike there.
    std::optional<std::uint64_t> pair, folder;
    for (auto [key, at] : {std::pair{"pair", &pair}, std::pair{"folder", &folder}})
      if (auto it = reveal ? args.find(key) : args.end(); it != args.end()) {
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) *at = it->get<std::uint64_t>();
        else reveal = fail(key_error(name, key, "must be a whole number of zero or more."));
      }
    if (!reveal) {
      reply(fail(reveal.error()));
    } else {
      // The answer comes through the reply, possibly later from the file manager.
      start_task(tasks, reply, [&running, system, path = std::move(*path), pair, folder, reveal = *reveal,
                                  reply](std::stop_token) {
        show(running, system, path, pair, folder, reveal, reply);
      });
    }
  } else if (name == "open_link") {
    Result<std::string> link = member<std::string>(name, args, "link");
    reply(link ? open_link(system, *link) : fail(link.error()));
  } else if (name == "smoke_source") {
    without_args([&] { reply(smoke_source()); });
  } else if (name == "smoke_done") {
    Result<std::string> summary = member<std::string>(name, args, "summary");
    if (!summary) {
      reply(fail(summary.error()));
    } else {
      smoke_done(system, *summary);
      reply("null");
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace qm::app
