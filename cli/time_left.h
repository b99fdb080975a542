// The time a scan's reading has left, guessed from how fast it read lately.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace qm::cli {

struct TimeLeft {
  // No guess before reading has run this long: the first seconds are mostly
  // digests from the cache and small files, far faster than what follows.
  static constexpr double settle_seconds = 3;
  // The speed is measured over this much of the most recent reading.
  static constexpr double window_seconds = 10;

  // (seconds since reading began, bytes done by then), oldest first; the first
  // one is the newest taken at or before the window's start.
  std::deque<std::pair<double, std::uint64_t>> samples;

  void add(double seconds, std::uint64_t bytes_done);
  // Seconds until bytes_total are done, or nothing while there is too little to go by.
  std::optional<double> estimate(std::uint64_t bytes_total) const;
};

// "about 2 min left", "a few seconds left".
std::string time_left_text(double seconds);

}  // namespace qm::cli
