// The asynchronous runtime: one io_context run by one worker thread per
// logical processor. The blocking pool (platform/blocking_pool.h) is separate.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/task.h"

namespace boost::asio {
class io_context;
}

namespace dz {

class Runtime {
 public:
  /// Starts `workers` threads (0: one per logical processor).
  explicit Runtime(std::size_t workers = 0);
  /// Stops the io_context and joins the workers; tasks still running end.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  boost::asio::io_context& context();

  /// Runs `main` on the runtime and blocks the calling thread until it
  /// completes. An exception escaping `main` is rethrown here.
  void block_on(Task<void> main);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz
