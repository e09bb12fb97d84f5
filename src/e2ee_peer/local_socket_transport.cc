#include "e2ee_peer/local_socket_transport.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <optional>

#include "e2ee_peer/local_socket_upgrade.h"
#include "platform/use_tuple.h"
#include "secure_channel/e2ee_session.h"

namespace dz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Beast's default would buffer up to 16 MiB of one message before anyone
// looks at it, for every connection that has not even finished a handshake.
// No valid message is larger than MAX_E2EE_MESSAGE_BYTES; the 1 KiB margin
// lets a slightly oversized one still reach the Noise layer, which refuses
// it with its own error, while anything larger is refused from the frame
// header alone and ends the connection without being read.
constexpr std::size_t kMessageLimit = MAX_E2EE_MESSAGE_BYTES + 1'024;

// A read buffer grown by a large message is given back once it is consumed,
// so that thousands of idle sessions hold a few KiB each, not 60.
constexpr std::size_t kKeptReadBuffer = 4'096;

bool is_orderly_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// What the socket holds next, without reading it.
enum class NextBytes { Leaving, Data, Nothing };

NextBytes peek_next_bytes(int fd) {
  std::uint8_t first = 0;
  const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return NextBytes::Leaving;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? NextBytes::Nothing : NextBytes::Leaving;
  // A frame's first byte holds its opcode in the low four bits: 8 is Close.
  constexpr std::uint8_t kOpcodeMask = 0x0F;
  constexpr std::uint8_t kCloseOpcode = 0x8;
  return (first & kOpcodeMask) == kCloseOpcode ? NextBytes::Leaving : NextBytes::Data;
}

}  // namespace

// The send deadline. One timer per connection, not one per send: arming a
// timer that is the loop's earliest costs a system call, and cancelling it
// a handler, at every message a phone is sent (a heartbeat's answer among
// them). The timer is armed by a send that finds it idle, for that send's
// deadline; when it expires while a send is under way, the connection is
// cut if that send began a whole write timeout ago, and otherwise the timer
// waits again for that send's own deadline. When it expires with no send
// under way it stays idle until the next send. Every send is therefore
// held to the write timeout from its own start, as with a timer of its
// own, and a phone that is sent a message every few seconds costs one
// expiry per write timeout. Touched only on the connection's strand.
struct SendDeadline {
  using Clock = asio::steady_timer::clock_type;

  SendDeadline(const asio::any_io_executor& ex, std::weak_ptr<beast::tcp_stream> stream, Clock::duration timeout)
      : timer(ex), tcp(std::move(stream)), limit(timeout) {}

  static void begin_send(const std::shared_ptr<SendDeadline>& self) {
    self->send_began = Clock::now();
    self->sending = true;
    if (!self->armed) arm(self, *self->send_began + self->limit);
  }
  void end_send() { sending = false; }

 private:
  static void arm(const std::shared_ptr<SendDeadline>& self, Clock::time_point at) {
    self->armed = true;
    self->timer.expires_at(at);
    // Weak: the connection owns its deadline, and dropping the connection
    // cancels the wait.
    self->timer.async_wait([weak = std::weak_ptr<SendDeadline>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto deadline = weak.lock()) expired(deadline);
    });
  }

  static void expired(const std::shared_ptr<SendDeadline>& self) {
    self->armed = false;
    if (!self->sending) return;
    const Clock::time_point due = *self->send_began + self->limit;
    if (Clock::now() < due) return arm(self, due);
    // A phone that stopped reading fills the socket's buffers and would
    // hold this send, and everything its session holds, forever. Closing
    // the socket fails the send (and any pending read).
    if (auto stream = self->tcp.lock()) {
      boost::system::error_code ignored;
      stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
    }
  }

  asio::steady_timer timer;
  std::weak_ptr<beast::tcp_stream> tcp;
  Clock::duration limit;
  std::optional<Clock::time_point> send_began;
  bool sending = false;
  bool armed = false;
};

struct LocalSocketTransport::Impl {
  Impl(std::shared_ptr<beast::tcp_stream> stream, LocalSocketOptions opts)
      : tcp(std::move(stream)),
        ws(tcp->socket()),
        options(opts),
        send_deadline(std::make_shared<SendDeadline>(tcp->socket().get_executor(), tcp, opts.write_timeout)) {}

  // The WebSocket runs on the stream's socket itself: its deadlines are the
  // WebSocket's handshake timeout and our own send deadline, never the
  // stream's timed operations, whose layer of templates costs compile time
  // for nothing.
  std::shared_ptr<beast::tcp_stream> tcp;
  websocket::stream<asio::ip::tcp::socket&> ws;
  beast::flat_buffer buffer;
  LocalSocketOptions options;
  std::shared_ptr<SendDeadline> send_deadline;
};

LocalSocketTransport::LocalSocketTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalSocketTransport::~LocalSocketTransport() = default;

std::size_t local_socket_message_limit() { return kMessageLimit; }

Task<std::unique_ptr<LocalSocketTransport>> accept_local_socket(std::unique_ptr<LocalSocketUpgrade> upgrade,
                                                                LocalSocketOptions options) {
  auto impl = std::make_unique<LocalSocketTransport::Impl>(std::move(upgrade->stream), options);
  websocket::stream_base::timeout timeouts{};
  // Bounds the 101 answer and the closing handshake; no idle limit and no
  // pings of our own: liveness of a local phone is the phone's business.
  timeouts.handshake_timeout = options.write_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);
  impl->ws.read_message_max(kMessageLimit);
  // Each sealed message goes out as one frame.
  impl->ws.auto_fragment(false);
  impl->ws.binary(true);
  auto [ec] = co_await impl->ws.async_accept(upgrade->request, use_tuple);
  if (ec) co_return nullptr;
  co_return std::make_unique<LocalSocketTransport>(std::move(impl));
}

Task<Result<void, PeerTransportError>> LocalSocketTransport::send_frame(std::vector<std::uint8_t> bytes) {
  Impl& s = *impl_;
  // At the write deadline the socket is closed, which fails the send.
  SendDeadline::begin_send(s.send_deadline);
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
  (void)n;
  s.send_deadline->end_send();
  if (ec) co_return fail(PeerTransportError::Failed);
  co_return Result<void, PeerTransportError>{};
}

Task<Result<void, PeerTransportError>> LocalSocketTransport::close() {
  Impl& s = *impl_;
  // The closing handshake is bounded by the WebSocket's handshake timeout,
  // which from here on is the short wait for the phone's echo rather than
  // the write deadline: at its end the socket is cut.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = s.options.close_wait;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s.ws.set_option(timeouts);
  // close_code::none: a close message with no status code and no reason.
  auto [ec] = co_await s.ws.async_close(websocket::close_reason{}, use_tuple);
  // Done, too, when the wait ended without an echo (timeout) or when the
  // pending receive took the echo and ended the stream (operation_aborted
  // for the close, which then finds the stream closed).
  const bool ended = !ec || ec == beast::error::timeout || ec == asio::error::operation_aborted || is_orderly_end(ec);
  if (!ended) co_return fail(PeerTransportError::Closed);
  co_return Result<void, PeerTransportError>{};
}

Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> LocalSocketTransport::next_frame() {
  Impl& s = *impl_;
  // Pings are answered and pongs skipped inside the read.
  auto [ec, n] = co_await s.ws.async_read(s.buffer, use_tuple);
  (void)n;
  if (ec) {
    if (is_orderly_end(ec)) co_return std::optional<std::vector<std::uint8_t>>{};
    co_return fail(PeerTransportError::Closed);
  }
  const bool binary = s.ws.got_binary();
  std::vector<std::uint8_t> frame;
  if (binary) {
    auto data = s.buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    frame.assign(p, p + data.size());
  }
  s.buffer.consume(s.buffer.size());
  if (s.buffer.capacity() > kKeptReadBuffer) s.buffer.shrink_to_fit();
  if (!binary) co_return fail(PeerTransportError::BinaryFramesRequired);
  co_return std::optional<std::vector<std::uint8_t>>(std::move(frame));
}

void LocalSocketTransport::waiting_for_turn(bool waiting) {
  Impl& s = *impl_;
  // Message 1 was taken whole; nothing is read until the turn comes.
  if (waiting && s.buffer.size() == 0) s.buffer.shrink_to_fit();
}

bool LocalSocketTransport::has_left() {
  return peek_next_bytes(impl_->tcp->socket().native_handle()) == NextBytes::Leaving;
}

// The descriptor's number, looked at from the blocking pool. By then the
// session may have closed its socket and the number may name another
// descriptor: a peek reads nothing from a socket, and fails on anything
// else (which counts as leaving), so the look can at worst spare the work
// of a session that has ended anyway.
std::function<bool()> LocalSocketTransport::leaving_probe() {
  return [fd = impl_->tcp->socket().native_handle()] { return peek_next_bytes(fd) == NextBytes::Leaving; };
}

// One wait on the socket's readiness, no timer and no race of its own:
// the caller's deadline cancels it. A flood keeps thousands of these
// waiting (a timer and a raced pair of coroutines each, before: some
// 3 KiB and a handful of handlers apiece).
Task<bool> LocalSocketTransport::until_leaving() {
  Impl& s = *impl_;
  for (;;) {
    switch (peek_next_bytes(s.tcp->socket().native_handle())) {
      case NextBytes::Leaving: co_return true;
      case NextBytes::Data: {
        // Sent ahead of its turn: left for next_frame(), and the socket
        // stays readable, so there is nothing more to watch for.
        co_return co_await PeerTransport::until_leaving();
      }
      case NextBytes::Nothing: break;
    }
    auto [ec] = co_await s.tcp->socket().async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
    if (ec) co_return ec != asio::error::operation_aborted && has_left();
  }
}

}  // namespace dz
