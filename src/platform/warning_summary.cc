/*
 * Logs the first occurrence directly from add(), then counts later ones until a timer on the
 * strand reports them. The mutex guards the open flag and the count, which callers on any thread
 * share with the timer handler; the timer itself is touched on the strand. State is shared, so a
 * posted or waiting handler can outlive the WarningSummary.
 */
#include "platform/warning_summary.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "platform/log.h"

namespace dz {

namespace asio = boost::asio;

struct WarningSummary::State : std::enable_shared_from_this<State> {
  State(Executor executor, std::string_view target, std::string_view message, std::string_view count_name,
        std::chrono::milliseconds window)
      : strand(asio::make_strand(std::move(executor))),
        timer(strand),
        target(target),
        message(message),
        count_name(count_name),
        window(window) {}

  // On the strand: waits out the window, then logs what it gathered and
  // opens another window, or closes it when nothing came.
  void arm() {
    timer.expires_after(window);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      std::uint64_t count = 0;
      {
        // Reading the count and closing the window under one lock leaves no gap: a concurrent
        // add() is either counted here or finds the window closed and logs itself.
        std::lock_guard lock(self->mu);
        count = self->gathered;
        self->gathered = 0;
        if (count == 0) {
          self->open = false;
          return;
        }
      }
      const std::int64_t over_ms = self->window.count();
      log::warn(self->target, self->message, {log::field(self->count_name, count), log::field("over_ms", over_ms)});
      self->arm();
    });
  }

  // Declared before the timer, which is constructed from it.
  asio::strand<Executor> strand;
  asio::steady_timer timer;
  std::string_view target;
  std::string_view message;
  std::string_view count_name;
  std::chrono::milliseconds window;
  std::mutex mu;
  bool open = false;           // a window runs: occurrences are gathered
  std::uint64_t gathered = 0;  // occurrences of the running window
};

WarningSummary::WarningSummary(Executor executor, std::string_view target, std::string_view message,
                               std::string_view count_name, std::chrono::milliseconds window)
    : state_(std::make_shared<State>(std::move(executor), target, message, count_name, window)) {}

void WarningSummary::add() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->open) {
      ++state_->gathered;
      return;
    }
    // Set before unlocking, so of several threads arriving together one logs and the rest are
    // counted.
    state_->open = true;
  }
  const std::uint64_t one = 1;
  log::warn(state_->target, state_->message, {log::field(state_->count_name, one)});
  asio::post(state_->strand, [state = state_] { state->arm(); });
}

}  // namespace dz
