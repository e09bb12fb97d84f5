#include "bridge/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace dz::bridge {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

bool WorkerPool::run(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Every queued job beyond the idle threads needs a thread of its own.
  if (jobs_.size() <= idle_) {
    work_.notify_one();
    return true;
  }
  try {
    std::thread([this] { serve(); }).detach();
  } catch (const std::system_error&) {
    jobs_.pop_back();
    return false;
  }
  ++threads_;
  return true;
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
  gone_.notify_all();
}

}  // namespace dz::bridge
