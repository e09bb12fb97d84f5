#include "platform/spawn_lane.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <optional>

namespace dz {

namespace asio = boost::asio;

void SpawnLane::spawn(Executor strand, Task<void> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    pending_.emplace_back(std::move(strand), std::move(task));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) asio::post(loop_, [self = shared_from_this()] { self->run(); });
}

void SpawnLane::drop() {
  std::deque<std::pair<Executor, Task<void>>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(pending_);
  // The frames go once the lock is released (`dropped` is destroyed after
  // `lock`): what they hold may take locks of its own.
}

void SpawnLane::run() {
  for (std::size_t i = 0; i < per_turn_; ++i) {
    std::optional<std::pair<Executor, Task<void>>> next;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        scheduled_ = false;
        return;
      }
      next.emplace(std::move(pending_.front()));
      pending_.pop_front();
    }
    asio::co_spawn(next->first, std::move(next->second), on_end_);
  }
  asio::post(loop_, [self = shared_from_this()] { self->run(); });
}

}  // namespace dz
