#include "api/live_terminal.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/query_string.h"
#include "api/state_route.h"
#include "api/terminal_session.h"
#include "api/upgraded_stream.h"
#include "live/live_hub.h"
#include "platform/deadline.h"
#include "platform/use_tuple.h"
#include "storage/task_store.h"
#include "tasks/task_manager.h"

namespace dz::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// The task list failed to read. The live view names its failures with
// codes of its own (a missing task aside, every failure is the daemon's),
// but their statuses come from the one mapping.
ApiError task_list_error(const TaskError& error) {
  switch (error.kind) {
    case TaskError::Kind::NotFound: return api_error(ErrorCategory::NotFound, "task_not_found", error.display());
    case TaskError::Kind::DuplicateSession:
    case TaskError::Kind::Runtime: return api_error(ErrorCategory::Internal, "task_state_failed", error.display());
    case TaskError::Kind::Persistence: break;
  }
  return api_error(ErrorCategory::Internal, "task_persistence_failed", error.display());
}

ApiError live_state_error() {
  return api_error(ErrorCategory::Internal, "live_state_failed", "实时终端状态暂时不可用。");
}

std::string quoted(std::string_view text) {
  std::string out;
  json::write_escaped_string(out, text);
  return out;
}

std::string ready_frame(std::string_view session) {
  return "event: stream.ready\ndata: {\"session\":" + quoted(session) +
         ",\"mode\":\"event-replay\",\"retryMs\":" + std::to_string(kLiveRetryMs) + "}\n\n";
}

std::string closed_frame(std::string_view session) {
  return "event: stream.closed\ndata: {\"session\":" + quoted(session) + ",\"reason\":\"replay_lagged\"}\n\n";
}

std::string event_frame(const live::LiveEvent& event) {
  std::string frame = "id: " + std::to_string(event.cursor) + "\nevent: " + event.type + "\ndata: ";
  json::Writer(frame).value(event.data);
  frame += "\n\n";
  return frame;
}

constexpr std::string_view kKeepAliveFrame = ": keepalive\n\n";

// One stream on a connection taken over from the HTTP server. Runs on the
// connection's strand; owns the subscription, so every way out of run()
// frees the client slot.
class LiveStream {
 public:
  LiveStream(std::unique_ptr<UpgradedStream> conn, std::shared_ptr<live::LiveSubscription> sub,
             std::string session)
      : conn_(std::move(conn)), sub_(std::move(sub)), session_(std::move(session)) {}

  Task<void> run(bool head_only) {
    using namespace asio::experimental::awaitable_operators;
    http::response<http::empty_body> head{http::status::ok, 11};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-cache");
    head.keep_alive(false);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    // Frames are small and each should leave at once: without this, a frame
    // written while the previous one is unacknowledged waits for the
    // client's delayed ACK (up to 40 ms on Linux).
    boost::system::error_code ignored;
    conn_->stream().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    conn_->stream().expires_after(kLiveWriteDeadline);
    auto [ec, n] = co_await http::async_write_header(conn_->stream(), serializer, use_tuple);
    (void)n;
    conn_->stream().expires_never();
    if (ec || head_only) co_return close();
    co_await (pump() || watch_for_close());
    close();
  }

 private:
  // Writes one frame as one chunk within the write deadline.
  Task<bool> write(std::string_view frame) {
    beast::tcp_stream& stream = conn_->stream();
    stream.expires_after(kLiveWriteDeadline);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(frame)), use_tuple);
    (void)n;
    // An expiry left armed would fail the next write at once.
    stream.expires_never();
    last_frame_ = Clock::now();
    co_return !ec;
  }

  // The last chunk: the response is complete, and the client sees the end
  // of the stream rather than a cut connection.
  Task<void> end_body() {
    beast::tcp_stream& stream = conn_->stream();
    stream.expires_after(kLiveWriteDeadline);
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
    (void)ec;
    (void)n;
    stream.expires_never();
  }

  Task<void> pump() {
    const std::string ready = ready_frame(session_);
    if (!co_await write(ready)) co_return;
    for (;;) {
      std::optional<live::LiveRecv> got = live::try_next_live_event(*sub_);
      if (!got) {
        // The next event, or a keep-alive frame when none came in time.
        Task<live::LiveRecv> next = live::next_live_event(*sub_);
        got = co_await with_deadline(std::move(next), last_frame_ + kLiveKeepAlive);
        if (!got) {
          if (!co_await write(kKeepAliveFrame)) co_return;
          continue;
        }
      }
      switch (got->kind) {
        case live::LiveRecv::Kind::Event: {
          // An event appended while subscribing can come twice.
          if (delivered_ && got->event->cursor <= *delivered_) break;
          delivered_ = got->event->cursor;
          std::string frame = event_frame(*got->event);
          got->event.reset();  // our share of the event
          if (!co_await write(frame)) co_return;
          break;
        }
        case live::LiveRecv::Kind::Lagged: {
          const std::string closed = closed_frame(session_);
          if (co_await write(closed)) co_await end_body();
          co_return;
        }
        case live::LiveRecv::Kind::Closed:
          co_await end_body();
          co_return;
      }
    }
  }

  // Completes when the client closes or resets the connection; anything a
  // client sends after its request is read into a small buffer and
  // dropped. Reads the raw socket so the write deadline does not apply.
  Task<void> watch_for_close() {
    std::array<char, 256> scratch;
    for (;;) {
      auto [ec, n] = co_await conn_->stream().socket().async_read_some(asio::buffer(scratch), use_tuple);
      (void)n;
      if (ec) co_return;
    }
  }

  void close() {
    sub_.reset();
    boost::system::error_code ignored;
    conn_->stream().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn_->stream().socket().close(ignored);
  }

  std::unique_ptr<UpgradedStream> conn_;
  std::shared_ptr<live::LiveSubscription> sub_;
  std::string session_;
  std::optional<std::uint64_t> delivered_;
  Clock::time_point last_frame_ = Clock::now();
};

Task<void> run_live_stream(std::unique_ptr<UpgradedStream> conn, std::shared_ptr<live::LiveSubscription> sub,
                           std::string session, bool head_only) {
  LiveStream stream(std::move(conn), std::move(sub), std::move(session));
  co_await stream.run(head_only);
}

}  // namespace

std::optional<std::uint64_t> parse_live_cursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Task<HttpResponse> live_terminal_handler(const AppState& state, HttpRequest request) {
  static constexpr std::array<std::string_view, 2> kKeys{"session", "after"};
  auto query = read_query_fields(request.query(), kKeys);
  if (!query) co_return std::move(query).error();
  auto tasks = co_await state.tasks->store()->list_tasks();
  if (!tasks) co_return api_error_response(task_list_error(tasks.error()));
  auto task = choose_managed_task(std::move(*tasks), (*query)[0]);
  if (!task) co_return api_error_response(task.error());
  const std::optional<std::uint64_t> after = (*query)[1] ? parse_live_cursor(*(*query)[1]) : std::nullopt;
  if (!state.live) co_return api_error_response(live_state_error());
  auto subscribed = state.live->subscribe_live(task->spec.session, after);
  if (!subscribed) {
    if (subscribed.error().kind == live::LiveSubscribeError::Kind::TooManyClients) {
      co_return api_error_response(api_too_many("too_many_live_clients", subscribed.error().display()));
    }
    co_return api_error_response(live_state_error());
  }
  // The takeover must be copyable; the slot is freed when the last copy
  // goes, also when the stream never starts.
  auto sub = std::make_shared<live::LiveSubscription>(std::move(*subscribed));
  HttpResponse response;
  // A shutdown closes the connection, which ends the stream and frees the
  // slot before the runtime goes away.
  response.drain_with_server = true;
  // One of the door's stream places, as long as the view stays open.
  response.stream = true;
  response.takeover = [sub, session = task->spec.session](std::unique_ptr<UpgradedStream> conn, HttpRequest req) {
    return run_live_stream(std::move(conn), sub, session, req.method == "HEAD");
  };
  co_return response;
}

Router live_terminal_router(const AppState& state) {
  const SharedAppState shared = share_app_state(state);
  Router router;
  router.route("GET", "/api/live", state_route(shared, live_terminal_handler));
  return router;
}

}  // namespace dz::api
