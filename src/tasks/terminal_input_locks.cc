#include "tasks/terminal_input_locks.h"

#include <iterator>
#include <utility>

namespace dz {

Task<TerminalInputLocks::Held> TerminalInputLocks::lock(const std::string& session) {
  std::shared_ptr<AsyncMutex> mutex;
  {
    std::lock_guard lk(mu_);
    // Entries of sessions nobody types into any more go at the next lock;
    // only managed task names get here, so the map stays small.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    std::weak_ptr<AsyncMutex>& slot = locks_[session];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<AsyncMutex>();
      slot = mutex;
    }
  }
  AsyncMutexGuard guard = co_await mutex->lock();
  co_return Held{std::move(mutex), std::move(guard)};
}

}  // namespace dz
