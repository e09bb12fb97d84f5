/*
 * Counts ends per code under a mutex and lets a one-shot timer coroutine log the totals. count()
 * starts that coroutine when none is armed; once the window is over the coroutine takes the counts
 * and disarms, so the next count() opens a new window. Both work on a State held by shared_ptr, so
 * a pending summary can outlive the UnadmittedEnds object.
 */
#include "e2ee_peer/unadmitted_ends.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/log.h"
#include "platform/spawn_end.h"
#include "platform/use_tuple.h"

namespace dz {

namespace asio = boost::asio;

struct UnadmittedEnds::State {
  State(Executor ex, std::chrono::milliseconds w) : executor(std::move(ex)), window(w) {}

  const Executor executor;
  const std::chrono::milliseconds window;
  std::mutex mu;
  // The keys are views, not copies, so their text must outlive the summary.
  std::map<std::string_view, std::uint64_t> counts;
  bool armed = false;
};

Task<void> UnadmittedEnds::write_summary_later(std::shared_ptr<State> state) {
  asio::steady_timer timer(state->executor, state->window);
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;  // a shutdown cancels the timer; what was counted is written all the same
  std::map<std::string_view, std::uint64_t> counts;
  {
    // Taking the counts and disarming share one lock: an end counted later finds armed false and
    // starts its own timer, so none is stranded. Logging then runs unlocked.
    std::lock_guard lock(state->mu);
    counts.swap(state->counts);
    state->armed = false;
  }
  for (const auto& [code, n] : counts) {
    log::warn(log::kE2eePeer, "E2EE sessions closed before admission",
              {log::field("code", code), log::field("count", n)});
  }
}

UnadmittedEnds::UnadmittedEnds(Executor executor, std::chrono::milliseconds window)
    : state_(std::make_shared<State>(std::move(executor), window)) {}
UnadmittedEnds::~UnadmittedEnds() = default;

void UnadmittedEnds::count(std::string_view code) {
  bool arm = false;
  {
    std::lock_guard lock(state_->mu);
    ++state_->counts[code];
    // exchange() yields the old value, so of three ends in one window only the first spawns a
    // summary.
    arm = !std::exchange(state_->armed, true);
  }
  if (arm) asio::co_spawn(state_->executor, write_summary_later(state_), LogFailedEnd{"unadmitted session summary"});
}

}  // namespace dz
