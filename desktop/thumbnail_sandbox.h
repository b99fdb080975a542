// The thumbnail helper's process and its confinement, on Linux
// (thumbnail_sandbox_linux.cpp).
//
// On the Mac the same would be: posix_spawn with POSIX_SPAWN_CLOEXEC_DEFAULT
// and an empty environment; setrlimit as here (RLIMIT_AS is not enforced
// there, so a memory bound would come from the decoder's own limits); and in
// place of no_new_privs and seccomp, the App Sandbox's helper entitlement or
// sandbox_init with a profile that denies file and network access.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qm/result.h"

namespace qm::app {

// How a helper's run ended.
enum class HelperEnd { exited, signalled, out_of_time, too_much_output };

struct HelperRun {
  std::string output;  // its standard output, at most the limit asked
  HelperEnd end = HelperEnd::exited;
  int status = 0;  // the exit status, or the signal that ended it
};

// Runs `argv` (argv[0] the program's path) with `input_fd` as its standard
// input, a pipe as its standard output, no other descriptor and an empty
// environment; reads what it writes until it ends, and kills it once
// `deadline` has passed or it wrote more than `output_limit` bytes. Fails
// only when it cannot be started.
Result<HelperRun> run_helper(const std::vector<std::string>& argv, int input_fd,
                             std::chrono::milliseconds deadline, std::size_t output_limit);

// The folder of the running program, where its helper lies.
std::string program_folder();

// For the helper itself, before it reads anything: no new privileges (even
// through a set-user-ID program), at most `address_space` bytes of memory and
// `cpu_seconds` of processor time, no core dump, no file written (a file size
// limit of 0), and death when the window's thread that started it ends.
Result<void> limit_process(std::uint64_t address_space, int cpu_seconds);

// For the helper once its loader is in memory: from here on only reading
// standard input, writing standard output, memory, threads, time and the
// ways to end. Any other system call (opening a file, a socket, starting a
// program) kills the process.
Result<void> lock_down_process();

}  // namespace qm::app
