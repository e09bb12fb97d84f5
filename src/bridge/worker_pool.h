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
#include <thread>
#include <vector>

namespace dz::bridge {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}
  /// Lets the jobs already handed over finish, then waits for every thread
  /// to end: joined, so that what a thread does as it exits (the C
  /// library's and OpenSSL's per-thread clean-up) is done before the
  /// process may exit.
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
  // Every thread started and not yet joined, and those of them that have
  // left serve() for good (joined by the next run() or by the destructor).
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> ended_;

  // Takes the threads that have ended out of workers_, for joining outside
  // the lock. Under mu_.
  std::vector<std::thread> take_ended();
};

}  // namespace dz::bridge
