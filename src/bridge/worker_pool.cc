#include "bridge/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace dz::bridge {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
    all = std::move(workers_);
  }
  // Each has left serve(); it may still be exiting. A thread that exits
  // while the process does loses its per-thread clean-up (OpenSSL's, once
  // its exit handlers have run, frees nothing more), and what it held is
  // then reported as leaked.
  for (std::thread& t : all) t.join();
}

std::vector<std::thread> WorkerPool::take_ended() {
  std::vector<std::thread> ended;
  if (ended_.empty()) return ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
      ended.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  ended_.clear();
  return ended;
}

bool WorkerPool::run(std::function<void()> job) {
  std::vector<std::thread> ended;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    ended = take_ended();
    jobs_.push_back(std::move(job));
    // Every queued job beyond the idle threads needs a thread of its own.
    if (jobs_.size() <= idle_) {
      work_.notify_one();
    } else {
      try {
        workers_.emplace_back([this] { serve(); });
        ++threads_;
      } catch (const std::system_error&) {
        jobs_.pop_back();
        started = false;
      }
    }
  }
  // Threads that ended on their own are done with the lock: joining them
  // here waits only for their exit, not for any job.
  for (std::thread& t : ended) t.join();
  return started;
}

std::size_t WorkerPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::idle_threads() {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = work_.wait_for(lock, idle_exit_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!got || jobs_.empty()) break;  // idle too long, or stopping with nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the thread waits again
    lock.lock();
  }
  --threads_;
  ended_.push_back(std::this_thread::get_id());
  gone_.notify_all();
}

}  // namespace dz::bridge
