// The world of a fuzz target whose inputs run coroutines: a private
// temporary folder (in memory when /dev/shm exists), removed at exit, and
// one io_context that runs a task to completion at a time.
#pragma once

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/task.h"

namespace dz::fuzz {

class FuzzWorld {
 public:
  /// `name` names the folder: /dev/shm/<name>-XXXXXX or /tmp/<name>-XXXXXX.
  explicit FuzzWorld(std::string_view name) {
    const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
    std::string templ = base + std::string(name) + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
  }
  ~FuzzWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  FuzzWorld(const FuzzWorld&) = delete;
  FuzzWorld& operator=(const FuzzWorld&) = delete;

  /// Runs `task` on `io` until it completes; aborts on an exception.
  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::abort();
      out.emplace(std::move(value));
      io.stop();
    });
    io.restart();
    io.run();
    if (!out) std::abort();
    return std::move(*out);
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
};

}  // namespace dz::fuzz
