// UniqueFd: the owner of one raw file descriptor, closed once on every path
// out (pipe ends before the reactor or a child takes them, files read or
// synced on the blocking pool, directories held for *at calls). Move-only.
#pragma once

#include <utility>

namespace dz {

class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes `fd` (may be negative: holds nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it (to a caller that closes
  /// it itself, for example to see close's own error).
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the held descriptor, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace dz
