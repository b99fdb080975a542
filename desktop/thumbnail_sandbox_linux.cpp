#include "thumbnail_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qm::app {

namespace {

// A descriptor closed with its holder (the helper links none of the engine).
struct Owned {
  int fd = -1;
  explicit Owned(int f = -1) : fd(f) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

std::string why(int error) { return std::strerror(error); }

void record(int status, HelperRun& run) {
  if (WIFEXITED(status)) {
    run.end = HelperEnd::exited;
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.end = HelperEnd::signalled;
    run.status = WTERMSIG(status);
  }
}

// Waits for `pid` to end and says how; a run killed here keeps the end it was
// given.
void reap(pid_t pid, HelperRun& run, bool killed) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed) record(status, run);
}

// A copy of `fd` numbered 3 or above, so that placing the two descriptors at
// 0 and 1 in the child cannot overwrite one with the other.
int above_standard(int fd, Owned& copy) {
  if (fd > 2) return fd;
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return copy.fd;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<HelperRun> run_helper(const std::vector<std::string>& argv, int input_fd,
                             std::chrono::milliseconds deadline, std::size_t output_limit) {
  using Clock = std::chrono::steady_clock;
  const std::string cannot = "Quillmoor could not start its thumbnail helper: ";
  if (argv.empty()) return fail(cannot + "no program was named.");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(cannot + why(errno) + ".");
  Owned from_child(ends[0]);
  Owned to_parent(ends[1]);
  Owned input_copy, output_copy;
  int input = above_standard(input_fd, input_copy);
  int output = above_standard(to_parent.fd, output_copy);
  if (input < 0 || output < 0) return fail(cannot + why(errno) + ".");

  pid_t pid = -1;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, output, 1);
    // Every descriptor from 2 up is closed, whatever the window had open.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 2);
    // Signals as a new program expects them: none blocked, none ignored, so
    // that the processor-time and file-size limits end it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* no_environment[] = {nullptr};
    int error = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(),
                              no_environment);
    if (error != 0) return fail(cannot + why(error) + " (" + argv[0] + ").");
  }
  // Only the child holds the pipe's writing end now, so its end is the pipe's.
  to_parent.reset();
  output_copy.reset();
  input_copy.reset();

  HelperRun run;
  const auto until = Clock::now() + deadline;
  bool killed = false;
  auto stop = [&](HelperEnd end) {
    ::kill(pid, SIGKILL);
    run.end = end;
    killed = true;
  };
  // The pipe is read until it closes, which it does when the helper ends;
  // then the process is reaped, killed first if it lingers past the deadline.
  Owned process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto buffer = std::make_unique<char[]>(64u << 10);
  bool pipe_open = true;
  while (!killed) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      stop(HelperEnd::out_of_time);
      break;
    }
    pollfd waits[2] = {{pipe_open ? from_child.fd : -1, POLLIN, 0}, {process.fd, POLLIN, 0}};
    if (!pipe_open && process.fd < 0) {
      // Without a process descriptor (an old kernel): look now and then.
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        record(status, run);
        return run;
      }
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 10)));
      continue;
    }
    int ready = ::poll(waits, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      stop(HelperEnd::signalled);
      break;
    }
    if (ready <= 0) continue;
    if (pipe_open && (waits[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::size_t room = output_limit + 1 - run.output.size();
      ssize_t n = ::read(from_child.fd, buffer.get(), std::min<std::size_t>(room, 64u << 10));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        pipe_open = false;
        continue;
      }
      run.output.append(buffer.get(), static_cast<std::size_t>(n));
      if (run.output.size() > output_limit) {
        run.output.resize(output_limit);
        stop(HelperEnd::too_much_output);
      }
      continue;
    }
    if (!pipe_open && (waits[1].revents & POLLIN)) break;  // ended, with all it wrote read
  }
  reap(pid, run, killed);
  return run;
}

std::string program_folder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<std::size_t>(n));
  auto slash = self.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : self.substr(0, slash);
}

Result<void> limit_process(std::uint64_t address_space, int cpu_seconds) {
  const std::string cannot = "The thumbnail helper could not limit itself: ";
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(cannot + why(errno) + ".");
  // Its parent here is the window's thread that waits for it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return fail(cannot + why(errno) + ".");
  if (::getppid() == 1) return fail("The window that started the thumbnail helper has ended.");
  struct Limit {
    int resource;
    rlim_t soft, hard;
  } limits[] = {
      {RLIMIT_CORE, 0, 0},
      {RLIMIT_FSIZE, 0, 0},
      // At the soft limit SIGXCPU ends it; the hard one is SIGKILL's.
      {RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 1},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // A sanitizer reserves terabytes of address space for its shadow.
      {RLIMIT_AS, address_space, address_space},
#endif
  };
  (void)address_space;
  for (const Limit& l : limits) {
    rlimit value{l.soft, l.hard};
    if (::setrlimit(l.resource, &value) != 0) return fail(cannot + why(errno) + ".");
  }
  return {};
}

Result<void> lock_down_process() {
  const std::string cannot = "The thumbnail helper could not filter its system calls: ";
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(seccomp_init(SCMP_ACT_KILL_PROCESS), seccomp_release);
  if (!filter) return fail(cannot + "out of memory.");
  int failed = 0;
  auto allow = [&](int call, unsigned count = 0, scmp_arg_cmp a = {}) {
    int rc = count ? seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 1, a)
                   : seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0);
    if (rc != 0 && failed == 0) failed = -rc;
  };
  // Its one input and its one output.
  allow(SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, 0));
  allow(SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, 1));
  allow(SCMP_SYS(close));
  // Memory, never executable: no code arrives after the loader.
  allow(SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  allow(SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mremap));
  allow(SCMP_SYS(brk));
  allow(SCMP_SYS(madvise));
  // Threads (the HEVC decoder starts some), never a new process.
  allow(SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  allow(SCMP_SYS(set_robust_list));
  allow(SCMP_SYS(rseq));
  allow(SCMP_SYS(futex));
  allow(SCMP_SYS(sched_yield));
  allow(SCMP_SYS(sched_getaffinity));
  allow(SCMP_SYS(rt_sigprocmask));
  allow(SCMP_SYS(rt_sigreturn));
  allow(SCMP_SYS(gettid));
  allow(SCMP_SYS(getpid));
  allow(SCMP_SYS(clock_gettime));
  allow(SCMP_SYS(clock_nanosleep));
  allow(SCMP_SYS(nanosleep));
  allow(SCMP_SYS(exit));
  allow(SCMP_SYS(exit_group));
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer gives each thread a signal stack.
  allow(SCMP_SYS(sigaltstack));
#endif
  auto answer = [&](int call, int error) {
    int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call, 0);
    if (rc != 0 && failed == 0) failed = -rc;
  };
  // clone3's flags lie in memory, out of the filter's sight: glibc then uses clone.
  answer(SCMP_SYS(clone3), ENOSYS);
  // Looking a file up fails rather than kills: the heif loader looks for its
  // plugin folder with every picture, and fares well without it.
  for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(stat), SCMP_SYS(lstat),
                   SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                   SCMP_SYS(readlink), SCMP_SYS(readlinkat)})
    answer(call, EACCES);
  if (failed != 0) return fail(cannot + why(failed) + ".");
  if (int rc = seccomp_load(filter.get()); rc != 0) return fail(cannot + why(-rc) + ".");
  return {};
}

}  // namespace qm::app
