// An open file descriptor that closes itself.
#pragma once

#include <utility>

namespace qm::platform {

// Owns `fd` (when not negative) and closes it on destruction or reset.
// Move-only: the moved-from holder owns nothing.
struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) noexcept : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // Closes the descriptor held, if any, and holds `f` instead.
  void reset(int f = -1) noexcept;
  // Gives up the descriptor without closing it.
  int release() noexcept { return std::exchange(fd, -1); }
};

}  // namespace qm::platform
