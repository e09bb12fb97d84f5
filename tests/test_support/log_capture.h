// The process's log lines, written to a file while a LogCapture lives, for
// tests that check what the daemon logs. Header-only; the test binary links
// the platform library that owns the logger.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/log.h"
#include "test_support/test_support.h"

namespace dz::test {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "diverez=info") {
    path_ = dir_.path() / "log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::install(*log::parse_filter(filter), fd_);
  }
  ~LogCapture() {
    log::install(log::filter_from_env_value(std::nullopt), 1);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(path_); }
  /// Polls until `needle` has appeared `count` times.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, int count = 1) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (occurrences(needle) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int occurrences(const std::string& needle) const {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  ScopedTempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace dz::test
