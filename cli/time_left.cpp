/*
 * Keeps timed samples of bytes read, guesses the seconds left from the read rate across the recent
 * samples, and turns seconds into rounded text for display.
 */
#include "time_left.h"

#include <cmath>

namespace qm::cli {

void TimeLeft::add(double seconds, std::uint64_t bytes_done) {
  // A sample older than the newest is dropped, so samples stay in time order.
  if (!samples.empty() && seconds < samples.back().first) return;
  samples.emplace_back(seconds, bytes_done);
  while (samples.size() > 2 && samples[1].first <= seconds - window_seconds) samples.pop_front();
}

std::optional<double> TimeLeft::estimate(std::uint64_t bytes_total) const {
  if (samples.size() < 2) return std::nullopt;
  auto [t0, b0] = samples.front();
  auto [t1, b1] = samples.back();
  if (t1 < settle_seconds || t1 - t0 < 1 || b1 <= b0 || b1 >= bytes_total) return std::nullopt;
  double rate = double(b1 - b0) / (t1 - t0);
  // Example: 100 MB read over 10 s and 500 MB to go gives 50 seconds.
  return double(bytes_total - b1) / rate;
}

std::string time_left_text(double seconds) {
  // NaN and negative values give empty text.
  if (!(seconds >= 0)) return {};
  if (seconds < 10) return "a few seconds left";
  std::string text = "about ";
  // Rounds to fives: 57.4 gives "55 s"; from 57.5 it would round to 60, so minutes take over.
  if (seconds < 57.5) return text + std::to_string(std::lround(seconds / 5) * 5) + " s left";
  constexpr long most_hours = 99;
  if (seconds >= most_hours * 3600) return "more than " + std::to_string(most_hours) + " h left";
  long minutes = std::lround(seconds / 60);
  if (minutes < 60) return text + std::to_string(minutes) + " min left";
  text += std::to_string(minutes / 60);
  text += " h";
  // Example: 125 minutes gives "about 2 h 5 min left".
  if (minutes % 60 != 0) {
    text += ' ';
    text += std::to_string(minutes % 60);
    text += " min";
  }
  text += " left";
  return text;
}

}  // namespace qm::cli
