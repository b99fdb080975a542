/*
 * Helpers shared by the tests: a temporary folder that removes itself, file and folder makers, a
 * scoped environment variable, and a runner that starts the program binary with a chosen
 * environment and collects its output. When the tests run as root, without_root runs a test body
 * as an unprivileged user. It forks, drops to that user in the child, catches the child's gtest
 * results and sends them over a pipe, and the parent replays the failures into the running test.
 * TempDir resolves its own path with realpath, so paths built from it carry no symlinks in the
 * base.
 */
#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

// run_qm reads environ to copy the current environment into the child's.
extern char** environ;

namespace qm::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // TMPDIR is used only when it is absolute; otherwise the base is /tmp.
  std::string tmpl = std::string(base && base[0] == '/' ? base : "/tmp") + "/qm-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // realpath removes links in the base, so paths built from path match what resolve returns. If
  // realpath fails, the unresolved template is kept.
  char* real = realpath(tmpl.c_str(), nullptr);
  path = real ? real : tmpl;
  free(real);
}

// Whether the last pass opened a folder it could not read, whose contents it
// could not reach.
static thread_local bool opened_unreadable = false;

// Adds owner read, write and search bits to each folder. A folder nftw could not read had its
// contents skipped, so a successful chmod on it sets the flag and asks for another pass.
static int open_up(const char* p, const struct stat* st, int type, FTW*) {
  if ((type == FTW_D || type == FTW_DNR) && chmod(p, (st->st_mode & 07777) | S_IRWXU) == 0 && type == FTW_DNR)
    opened_unreadable = true;
  return 0;
}

static int remove_one(const char* p, const struct stat*, int, FTW*) {
  remove(p);
  return 0;
}

TempDir::~TempDir() {
  // Passes repeat until one opens no unreadable folder, so nested locked folders open one level
  // per pass. Removal then goes depth-first so each folder is empty before it is deleted. FTW_PHYS
  // stops links from being followed out of the tree.
  do {
    opened_unreadable = false;
    nftw(path.c_str(), open_up, 32, FTW_PHYS);
  } while (opened_unreadable);
  nftw(path.c_str(), remove_one, 32, FTW_PHYS | FTW_DEPTH);
}

// Makes each prefix ending before a slash, then the whole path; mkdir errors, such as an existing
// folder, are ignored. For example, /a/b makes /a then /a/b. Starting at 1 avoids an empty prefix
// for a leading slash.
void make_dirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
}

void write_file(const std::string& file, const std::string& content) {
  auto slash = file.rfind('/');
  // slash > 0 skips make_dirs for a file directly under /.
  if (slash != std::string::npos && slash > 0) make_dirs(file.substr(0, slash));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file);
}

std::string read_file(const std::string& file) {
  // A file that cannot be opened gives an empty string rather than an error.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One function-local arena holds every kept path for the run, and the mutex lets several threads
// call this together.
PathText kept_path(std::string_view path) {
  static std::mutex lock;
  static PathArena paths;
  std::lock_guard held(lock);
  return paths.keep(path);
}

// The old value, if any, is saved for the destructor to restore. A nullopt value unsets the
// variable for the scope.
ScopedEnv::ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
  if (const char* v = getenv(name.c_str())) old = v;
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old)
    setenv(name.c_str(), old->c_str(), 1);
  else
    unsetenv(name.c_str());
}

// Names given in env replace the inherited ones, and a nullopt there removes the variable from the
// child's environment.
Run run_qm(const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An entry without an equals sign uses the whole entry as its key.
    std::string key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (v) env_strings.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // QM_BIN is both argv[0] and the file execve runs.
  std::vector<std::string> argv_strings{QM_BIN};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the copies dup2 puts on 1 and 2 stay
  // open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child's standard input is /dev/null, so it never waits on the test's terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    execve(argv[0], argv.data(), envp.data());
    // 127 reports that execve failed.
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Run r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together so the child cannot block on a full stderr pipe while stdout
  // is being read. A read of 0 or an error closes that pipe, and the loop ends when both are
  // closed.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 reports 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool running_as_root() { return geteuid() == 0; }

namespace {

struct Unprivileged {
  // These are used when getpwnam finds no user named nobody.
  uid_t uid = 65534;
  gid_t gid = 65534;
};

// Looked up before forking: the name service may load libraries or start threads.
Unprivileged unprivileged() {
  Unprivileged u;
  if (const passwd* pw = getpwnam("nobody")) {
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
  }
  return u;
}

// Numbers travel in native byte order and width, which both ends share because the child is a fork
// of this process.
void put_number(std::string& out, std::int64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

void put_text(std::string& out, const std::string& text) {
  put_number(out, static_cast<std::int64_t>(text.size()));
  out += text;
}

bool take_number(const std::string& in, std::size_t& at, std::int64_t& n) {
  // A tail shorter than eight bytes returns false and leaves at unchanged.
  if (in.size() - at < sizeof n) return false;
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  return true;
}

bool take_text(const std::string& in, std::size_t& at, std::string& text) {
  std::int64_t size = 0;
  // A negative size, or one longer than the bytes left, rejects the record.
  if (!take_number(in, at, size) || size < 0 || in.size() - at < static_cast<std::size_t>(size)) return false;
  text.assign(in, at, static_cast<std::size_t>(size));
  at += static_cast<std::size_t>(size);
  return true;
}

// Continues after partial writes and retries on EINTR. A write of 0 or any other error returns
// false.
bool write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// In the child: becomes `who`, runs `body` and sends each result it records
// (kind, line, file, message) down `fd`. Never returns.
[[noreturn]] void run_child(const Unprivileged& who, const std::function<void()>& body, int fd) {
  testing::TestPartResultArray results;
  {
    // INTERCEPT_ALL_THREADS also catches results from threads body starts. The reporter is scoped
    // so that it is gone before results are serialised.
    testing::ScopedFakeTestPartResultReporter catch_all(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    // setgroups and setgid need root, so they run before setuid gives it up.
    if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) {
      ADD_FAILURE() << "cannot become user " << who.uid << ": " << std::strerror(errno);
    } else {
      // A temporary folder only root may write to is no use any more.
      if (const char* tmp = getenv("TMPDIR"); tmp && access(tmp, W_OK | X_OK) != 0) unsetenv("TMPDIR");
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw " << e.what();
      } catch (...) {
        ADD_FAILURE() << "threw something that is not a std::exception";
      }
    }
  }
  std::string out;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    put_number(out, static_cast<std::int64_t>(r.type()));
    put_number(out, r.line_number());
    put_text(out, r.file_name() ? r.file_name() : "");
    put_text(out, r.message());
  }
  // _exit skips exit handlers and gtest teardown that belong to the parent. Status 3 marks a
  // failed write.
  _exit(write_all(fd, out) ? 0 : 3);
}

}  // namespace

void without_root(const std::function<void()>& body) {
  // Without root the body runs directly in this process.
  if (!running_as_root()) {
    body();
    return;
  }
  const Unprivileged who = unprivileged();
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    close(fds[0]);
    run_child(who, body, fds[1]);
  }
  // Closing the parent's write end lets read see end of file once the child exits.
  close(fds[1]);
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::size_t at = 0;
  std::int64_t kind = 0, line = 0;
  std::string file, message;
  // Each complete record is replayed at the child's file and line into the current test, and
  // successes are dropped. Reading stops at the first incomplete record, and leftover bytes are
  // reported below.
  while (take_number(in, at, kind) && take_number(in, at, line) && take_text(in, at, file) &&
         take_text(in, at, message)) {
    const auto type = static_cast<testing::TestPartResult::Type>(kind);
    if (type == testing::TestPartResult::kSuccess) continue;
    GTEST_MESSAGE_AT_(file.empty() ? nullptr : file.c_str(), static_cast<int>(line), message.c_str(), type);
  }
  if (at != in.size()) ADD_FAILURE() << "the child that dropped root sent a result cut short";
  if (WIFSIGNALED(status))
    ADD_FAILURE() << "the child that dropped root ended with signal " << WTERMSIG(status);
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "the child that dropped root exited with status " << WEXITSTATUS(status);
}

static int give_one(const char* p, const struct stat*, int, FTW*) {
  // The user is looked up once, on the first call, and reused for every entry.
  static const Unprivileged who = unprivileged();
  // lchown changes links themselves, not their targets, and errors are ignored.
  lchown(p, who.uid, who.gid);
  return 0;
}

void give_to_unprivileged(const std::string& path) {
  // Only root can give files away, and only root needs to.
  if (running_as_root()) nftw(path.c_str(), give_one, 32, FTW_PHYS);
}

// Each level is created and opened relative to the previous folder's descriptor, so no call is
// ever passed the full long path. The loop stops once an open fails. The returned text has one /d
// for each level attempted.
std::string deep_chain(const std::string& base, int levels) {
  make_dirs(base);
  int fd = open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  std::string deepest = base;
  for (int i = 0; i < levels && fd >= 0; ++i) {
    mkdirat(fd, "d", 0755);
    int next = openat(fd, "d", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    close(fd);
    fd = next;
    deepest += "/d";
  }
  if (fd >= 0) close(fd);
  return deepest;
}

// Runs fn on a new thread with a stack of the given size and waits for it, so deep recursion can
// be tested against a small stack. fn is passed by address, and the join keeps it alive for as
// long as the thread runs.
void on_small_stack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("pthread_create: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
}

std::vector<Source> sources_at(const std::vector<std::string>& paths) {
  std::vector<Source> out;
  for (const std::string& p : paths) {
    // Ids follow list position, from 0 up. The first path detect rejects throws with its error
    // text.
    auto s = Source::detect(out.size(), std::nullopt, p);
    if (!s) throw std::runtime_error(s.error());
    out.push_back(*s);
  }
  return out;
}

}  // namespace qm::test
