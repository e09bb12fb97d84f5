/*
 * Lets coroutines wait for a flag that another party sets, and stop early when cancelled. The
 * setter raises the flag before it notifies, and a waiter tests the flag again after each wake.
 */
#include "e2ee_peer/peer_spawned.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <variant>

namespace dz {

namespace asio = boost::asio;

namespace peer_spawned_detail {

Task<bool> cancelled_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The completion handler runs whether the body returned or threw, and it drops the exception.
// `wake` and `ended` must point into the object that `keep` owns.
void spawn_detached(const Executor& executor, Task<void> body, std::shared_ptr<void> keep, PeerWakeup* wake,
                    bool* ended) {
  // The slot stays alive through `keep` until the task has ended, whoever
  // still awaits it.
  asio::co_spawn(executor, std::move(body), [keep = std::move(keep), wake, ended](std::exception_ptr) {
    *ended = true;
    wake->notify();
  });
}

}  // namespace peer_spawned_detail

Task<void> wait_session_gone(SessionGone gone) {
  while (!gone->gone) {
    co_await gone->wake.wait();
    if (gone->gone) break;
    // A wake without the flag can come from cancellation. The `||` below waits for its losing side
    // to finish, so looping again here would hold it up.
    const bool cancelled = co_await peer_spawned_detail::cancelled_now();
    if (cancelled) co_return;
  }
}

Task<std::optional<Result<wsl_bridge::BridgePayload, wsl_bridge::BridgeError>>> cancellable_bridge_request(
    std::shared_ptr<wsl_bridge::BridgeClient> bridge, wsl_bridge::BridgeCommand command, SessionGone gone) {
  using namespace asio::experimental::awaitable_operators;
  // A session already gone returns before the command is handed to the bridge.
  if (gone->gone) co_return std::nullopt;
  auto first = co_await (wsl_bridge::send_bridge_request(std::move(bridge), std::move(command)) ||
                         wait_session_gone(gone));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace dz
