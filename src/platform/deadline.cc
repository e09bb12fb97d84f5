#include "platform/deadline.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

namespace dz::deadline_detail {

namespace asio = boost::asio;

Task<bool> race(Task<void> body, SteadyTime at) {
  using namespace asio::experimental::awaitable_operators;
  if (std::chrono::steady_clock::now() >= at) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  // `||` waits for the first operation that ends without an exception and
  // cancels the other. The body never throws (capture keeps its outcome);
  // the timer's wait throws when cancelled, so a body that ends because
  // the caller was cancelled still wins over the timer it outlived.
  Task<void> expiry = timer.async_wait(asio::use_awaitable);
  std::variant<std::monostate, std::monostate> first = co_await (std::move(body) || std::move(expiry));
  co_return first.index() == 0;
}

}  // namespace dz::deadline_detail
