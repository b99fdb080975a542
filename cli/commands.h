// The subcommands of qm. Each takes its arguments after the command name and
// returns the exit status: 0 done, 1 failed (sentence on stderr), 2 bad usage.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "qm/result.h"

namespace qm::cli {

using Args = std::span<char* const>;

int usage_error();  // prints the usage to stderr, returns 2
// Says in one sentence which argument is wrong and why, then prints the usage; returns 2.
int usage_error(std::string_view why);

// Prints one sentence on stderr, made safe for a terminal and kept on one line.
void say(std::string_view sentence);
// say(), then returns 1: the exit status of a failed command.
int failed(std::string_view sentence);

// Flushes standard output. When something written there was lost (a full
// disk, a closed pipe), says so and returns 1; otherwise returns 0.
int finish_output();

int compare(Args args);
int describe(Args args);
int render(Args args);
int groups(Args args);
int hash(Args args);
int sources(Args args);
int scan(Args args);
int scans(Args args);

}  // namespace qm::cli
