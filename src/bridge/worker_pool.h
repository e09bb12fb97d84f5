// WorkerPool: the bridge's request threads, kept for reuse. A request that
// finds an idle thread is handed to it (one wake-up) rather than paying for
// a new thread, which costs more than answering a ping; a thread idle for
// `idle_exit` ends, so a quiet bridge holds none.
//
// Thread-safe. There is no cap here: the server bounds the requests in
// flight, and each job holds its thread until it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace dz::bridge {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}
  /// Lets the jobs already handed over finish, then waits for every thread
  /// to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Runs `job` on an idle thread, or on a new one. False, with `job` not
  /// run, when no idle thread is left and no new thread can be started.
  bool run(std::function<void()> job);

  /// Threads alive, and those among them waiting for a job (diagnostics and
  /// tests).
  std::size_t threads();
  std::size_t idle_threads();

 private:
  void serve();

  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable work_;  // a job arrived, or the pool is stopping
  std::condition_variable gone_;  // a thread ended
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;     // threads waiting for a job
  std::size_t threads_ = 0;  // threads alive
  bool stopping_ = false;
};

}  // namespace dz::bridge
