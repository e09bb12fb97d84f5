// The local WebSocket transport against a real Beast client over loopback:
// frames, pings, text and close messages, the message-size bound, the
// write deadline (on sends, the close and the 101 answer), a cancelled
// receive, and the watch for a phone that leaves while it waits.
#include "e2ee_peer/local_socket_transport.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "e2ee_peer/local_socket_upgrade.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "secure_channel/e2ee_session.h"

namespace dz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using Body = std::function<Task<void>(LocalSocketTransport&)>;

// Reads the upgrade request and answers it, as the HTTP server would.
Task<std::unique_ptr<LocalSocketTransport>> read_and_accept(tcp::socket socket, LocalSocketOptions options) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  beast::flat_buffer buffer;
  auto upgrade = std::make_unique<LocalSocketUpgrade>();
  upgrade->stream = stream;
  auto [ec, n] = co_await http::async_read(*stream, buffer, upgrade->request, use_tuple);
  (void)n;
  EXPECT_FALSE(ec) << ec.message();
  co_return co_await accept_local_socket(std::move(upgrade), options);
}

Task<void> run_session(tcp::socket socket, LocalSocketOptions options, Body body) {
  std::unique_ptr<LocalSocketTransport> transport = co_await read_and_accept(std::move(socket), options);
  EXPECT_TRUE(transport);
  if (transport) co_await body(*transport);
}

Task<void> accept_one(tcp::acceptor& acceptor, LocalSocketOptions options, Body body) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
  EXPECT_FALSE(ec) << ec.message();
  // The session runs on the connection's strand, as the HTTP server runs it.
  auto strand = socket.get_executor();
  co_await asio::co_spawn(strand, run_session(std::move(socket), options, std::move(body)), asio::use_awaitable);
}

// A server for one connection (on the runtime) and a blocking Beast client
// (on the test thread).
class LocalSocketTest : public ::testing::Test {
 protected:
  void start(Body body, LocalSocketOptions options = {}) {
    acceptor_.emplace(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server_done_ = asio::co_spawn(runtime_.executor(), accept_one(*acceptor_, options, std::move(body)),
                                  asio::use_future);
    client_.next_layer().connect(acceptor_->local_endpoint());
    client_.handshake("127.0.0.1", "/v1/e2ee/session?routeId=test");
    client_.binary(true);
  }
  // The server body's end, bounded.
  void finish() { ASSERT_EQ(server_done_.wait_for(30s), std::future_status::ready); }

  Runtime runtime_{2};
  std::optional<tcp::acceptor> acceptor_;
  std::future<void> server_done_;
  asio::io_context client_ioc_;
  websocket::stream<tcp::socket> client_{client_ioc_};
};

TEST_F(LocalSocketTest, CarriesBinaryFramesAnswersPingsAndEndsOnClose) {
  std::vector<std::optional<Bytes>> received;
  start([&](LocalSocketTransport& t) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto f = co_await t.next_frame();
      EXPECT_TRUE(f.ok());
      if (f) received.push_back(*f);
    }
    Bytes reply{9, 9};
    auto sent = co_await t.send_frame(std::move(reply));
    EXPECT_TRUE(sent.ok());
    auto end = co_await t.next_frame();
    EXPECT_TRUE(end.ok() && !end->has_value());
  });
  std::string pong;
  client_.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  client_.write(asio::buffer(Bytes{1, 2, 3}));
  client_.ping("are you there");
  client_.write(asio::buffer(Bytes{4}));
  beast::flat_buffer in;
  client_.read(in);
  EXPECT_TRUE(client_.got_binary());
  EXPECT_EQ(beast::buffers_to_string(in.data()), std::string("\x09\x09"));
  EXPECT_EQ(pong, "are you there");
  client_.close(websocket::close_code::normal);
  finish();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(received[1], (Bytes{4}));
}

TEST_F(LocalSocketTest, TextMessageIsRefused) {
  std::optional<PeerTransportError> error;
  start([&](LocalSocketTransport& t) -> Task<void> {
    auto f = co_await t.next_frame();
    if (!f) error = f.error();
  });
  client_.text(true);
  client_.write(asio::buffer(std::string("{\"hello\":1}")));
  finish();
  EXPECT_EQ(error, PeerTransportError::BinaryFramesRequired);
}

// Every message is bounded near the largest valid Noise message: one just
// over that size still reaches the session (whose Noise layer refuses it),
// one beyond the margin ends the connection from its header alone.
TEST_F(LocalSocketTest, MessageBeyondTheLimitEndsTheConnectionUnread) {
  const std::size_t over_noise = MAX_E2EE_MESSAGE_BYTES + 1;
  const std::size_t over_limit = local_socket_message_limit() + 1;
  ASSERT_GT(over_limit, over_noise);
  ASSERT_LT(local_socket_message_limit(), 64u * 1024u);
  std::vector<std::size_t> delivered;
  std::optional<PeerTransportError> error;
  start([&](LocalSocketTransport& t) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto f = co_await t.next_frame();
      if (!f) {
        error = f.error();
        co_return;
      }
      if (!f->has_value()) co_return;
      delivered.push_back((*f)->size());
    }
    // Both were taken: close, so that the client's read below still ends.
    auto closed = co_await t.close();
    (void)closed;
  });
  client_.write(asio::buffer(Bytes(over_noise, 0xAB)));
  // The daemon may end the connection while this write is still going.
  boost::system::error_code ec;
  client_.write(asio::buffer(Bytes(over_limit, 0xCD)), ec);
  beast::flat_buffer in;
  if (!ec) client_.read(in, ec);
  EXPECT_TRUE(ec) << "the connection stayed open";
  // When the close message gets through before the connection goes, it
  // says why.
  if (ec == websocket::error::closed) {
    EXPECT_EQ(client_.reason().code, websocket::close_code::too_big);
  }
  finish();
  EXPECT_EQ(delivered, (std::vector<std::size_t>{over_noise}));
  EXPECT_EQ(error, PeerTransportError::Closed);
}

// How a flood of sends to a phone that reads nothing ended: the failing
// send's error and how long it took, and the sends that finished before it.
struct FloodEnd {
  std::optional<PeerTransportError> error;
  std::chrono::milliseconds failed_send{0};
  int sent = 0;
};

// Sends far more than any socket buffer holds until a send fails; bounded,
// so that a missing deadline fails the test instead of filling memory.
Task<void> flood_until_a_send_fails(LocalSocketTransport& t, FloodEnd& end) {
  for (int i = 0; i < 4'000; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto r = co_await t.send_frame(Bytes(60'000, 0x42));
    if (!r) {
      end.error = r.error();
      end.failed_send = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      co_return;
    }
    ++end.sent;
  }
}

// A phone that stops reading: sends pile up in the socket buffers until one
// cannot finish; the deadline then fails it instead of holding the session.
TEST_F(LocalSocketTest, SendFailsAtTheWriteDeadlineWhenThePhoneStopsReading) {
  LocalSocketOptions options;
  options.write_timeout = 300ms;
  FloodEnd flood;
  start([&](LocalSocketTransport& t) -> Task<void> { co_await flood_until_a_send_fails(t, flood); }, options);
  finish();
  EXPECT_EQ(flood.error, PeerTransportError::Failed) << "sent " << flood.sent << " frames without a failure";
  EXPECT_GE(flood.failed_send, 300ms);
}

// One deadline timer serves every send of a connection. Whatever state an
// earlier send left it in, each send is held to the whole write timeout
// from its own start: a phone is sent one message, then, after a pause, a
// flood it never reads. After a pause longer than the timeout the timer had
// expired with nothing to cut; after a shorter one, it is still waiting for
// the first message's deadline when the flood's sends begin.
struct SendAfterPause {
  const char* name;
  std::chrono::milliseconds pause;
};

class LocalSocketDeadlineTest : public LocalSocketTest, public ::testing::WithParamInterface<SendAfterPause> {};

TEST_P(LocalSocketDeadlineTest, EverySendHasTheWholeWriteTimeoutFromItsOwnStart) {
  LocalSocketOptions options;
  options.write_timeout = 400ms;
  bool first_sent = false;
  FloodEnd flood;
  start(
      [&](LocalSocketTransport& t) -> Task<void> {
        first_sent = (co_await t.send_frame(Bytes(16, 0x01))).ok();
        asio::steady_timer pause(co_await asio::this_coro::executor, GetParam().pause);
        co_await pause.async_wait(use_tuple);
        co_await flood_until_a_send_fails(t, flood);
      },
      options);
  finish();
  EXPECT_TRUE(first_sent);
  EXPECT_EQ(flood.error, PeerTransportError::Failed);
  EXPECT_GE(flood.failed_send, options.write_timeout);
}

INSTANTIATE_TEST_SUITE_P(Pauses, LocalSocketDeadlineTest,
                         ::testing::Values(SendAfterPause{"LongerThanTheTimeout", 1'000ms},
                                           SendAfterPause{"EndingBeforeTheFirstDeadline", 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// While a message 1 waits for its turn the daemon watches, reading nothing,
// for the phone to leave: the end of the stream or a Close message lets the
// wait go at once; silence, or a frame sent ahead (left for next_frame()),
// runs it to its deadline.
struct PhoneMeanwhile {
  const char* name;
  std::function<void(websocket::stream<tcp::socket>&)> act;
  bool leaves;
  std::optional<Bytes> frame_after;  // what next_frame() then returns
};

void PrintTo(const PhoneMeanwhile& p, std::ostream* os) { *os << p.name; }

class LocalSocketLeavingTest : public LocalSocketTest, public ::testing::WithParamInterface<PhoneMeanwhile> {};

TEST_P(LocalSocketLeavingTest, AWaitEndsAtOnceOnlyWhenThePhoneLeaves) {
  // Long enough that a leave found by the deadline instead fails the test.
  const auto limit = GetParam().leaves ? 10s : 200ms;
  bool leaves = !GetParam().leaves;
  bool probed = !GetParam().leaves;
  std::chrono::steady_clock::duration took{};
  std::optional<Bytes> frame_after;
  start([&](LocalSocketTransport& t) -> Task<void> {
    const auto began = std::chrono::steady_clock::now();
    leaves = co_await t.leaves_before(began + limit);
    took = std::chrono::steady_clock::now() - began;
    // The same answer from another thread, as the blocking pool asks it.
    std::thread([&probed, probe = t.leaving_probe()] { probed = probe && probe(); }).join();
    if (!leaves && GetParam().frame_after) {
      auto f = co_await t.next_frame();
      if (f && f->has_value()) frame_after = **f;
    }
  });
  GetParam().act(client_);
  finish();
  EXPECT_EQ(leaves, GetParam().leaves);
  EXPECT_EQ(probed, GetParam().leaves) << "the look from another thread";
  if (GetParam().leaves) {
    EXPECT_LT(took, 5s);
  } else {
    EXPECT_GE(took, limit);
  }
  EXPECT_EQ(frame_after, GetParam().frame_after);
}

INSTANTIATE_TEST_SUITE_P(
    Phones, LocalSocketLeavingTest,
    ::testing::Values(
        PhoneMeanwhile{"DropsTheConnection", [](auto& ws) { ws.next_layer().close(); }, true, std::nullopt},
        PhoneMeanwhile{"SendsAClose",
                       [](auto& ws) {
                         // A masked Close frame without a body, as a client sends it.
                         const std::uint8_t close_frame[] = {0x88, 0x80, 0x01, 0x02, 0x03, 0x04};
                         asio::write(ws.next_layer(), asio::buffer(close_frame));
                       },
                       true, std::nullopt},
        PhoneMeanwhile{"StaysSilent", [](auto&) {}, false, std::nullopt},
        PhoneMeanwhile{"SendsAFrameAhead", [](auto& ws) { ws.write(asio::buffer(Bytes{7})); }, false, Bytes{7}}),
    [](const auto& info) { return std::string(info.param.name); });

// The session closes a revoked, deleted or refused phone while its reader
// waits in next_frame(). Whether the phone echoes the Close at once or
// never, close() succeeds (the end is orderly, nothing to log) and within
// its short wait, not the write timeout.
TEST(LocalSocketClose, EndsOrderlyWithinItsShortWaitWhetherOrNotThePhoneEchoes) {
  for (const bool phone_echoes : {true, false}) {
    SCOPED_TRACE(phone_echoes ? "the phone echoes" : "the phone never answers");
    Runtime runtime{2};
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    LocalSocketOptions options;
    options.write_timeout = 20s;
    options.close_wait = 200ms;
    bool closed_ok = false;
    std::chrono::milliseconds took{0};
    auto server = asio::co_spawn(
        runtime.executor(),
        accept_one(acceptor, options,
                   [&](LocalSocketTransport& t) -> Task<void> {
                     using namespace asio::experimental::awaitable_operators;
                     const auto began = std::chrono::steady_clock::now();
                     Task<Result<std::optional<Bytes>, PeerTransportError>> receive = t.next_frame();
                     Task<Result<void, PeerTransportError>> close = t.close();
                     auto both = co_await (std::move(receive) && std::move(close));
                     took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  began);
                     closed_ok = std::get<1>(both).ok();
                   }),
        asio::use_future);
    asio::io_context client_ioc;
    websocket::stream<tcp::socket> client(client_ioc);
    client.next_layer().connect(acceptor.local_endpoint());
    client.handshake("127.0.0.1", "/v1/e2ee/session?routeId=test");
    if (phone_echoes) {
      beast::flat_buffer in;
      boost::system::error_code ec;
      client.read(in, ec);  // takes the Close and answers it
      EXPECT_EQ(ec, websocket::error::closed);
    }
    ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(closed_ok);
    EXPECT_LT(took, options.write_timeout / 2);
  }
}

// Whether the send queue of `socket` holds only bytes the peer has not let
// in: all that was sent is acknowledged, so no acknowledgement can still
// come and make room, and a peer that reads nothing keeps it full for good.
bool only_unsent_bytes_queued(tcp::socket& socket) {
  int queued = 0;
  int unsent = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return false;
  if (::ioctl(socket.native_handle(), SIOCOUTQNSD, &unsent) != 0) return false;
  return unsent > 0 && queued == unsent;
}

// The server side of a connection whose buffers toward the phone are full
// before the upgrade is answered: the send buffer is made small and filled
// until it takes nothing more after every byte sent was acknowledged. Both
// in that order: an acknowledgement still on its way (a busy machine delays
// it) makes room for the answer, so the buffer counts as full only when a
// fill found no room after a look that saw nothing left to acknowledge.
// Then the upgrade request is read and answered; whether that worked is
// returned, and its time.
Task<std::pair<bool, std::chrono::milliseconds>> answer_on_full_socket(tcp::acceptor& acceptor,
                                                                      LocalSocketOptions options) {
  auto [aec, socket] = co_await acceptor.async_accept(use_tuple);
  EXPECT_FALSE(aec) << aec.message();
  socket.set_option(tcp::socket::send_buffer_size(4096));
  socket.non_blocking(true);
  const std::string junk(64 * 1024, 'x');
  asio::steady_timer settle(socket.get_executor());
  for (;;) {
    const bool nothing_in_flight = only_unsent_bytes_queued(socket);
    std::size_t filled = 0;
    boost::system::error_code wec;
    while (!wec) filled += socket.write_some(asio::buffer(junk), wec);
    EXPECT_EQ(wec, asio::error::would_block);
    if (wec != asio::error::would_block || (nothing_in_flight && filled == 0)) break;
    settle.expires_after(20ms);
    co_await settle.async_wait(use_tuple);
  }
  socket.non_blocking(false);
  // The request is already here; the time is the answer's.
  const auto began = std::chrono::steady_clock::now();
  std::unique_ptr<LocalSocketTransport> transport = co_await read_and_accept(std::move(socket), options);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  co_return std::pair{transport != nullptr, took};
}

// A phone that asks for the upgrade and then reads nothing: the 101 answer
// cannot go out, and the write timeout ends the attempt instead of holding
// the connection.
TEST(LocalSocketHandshake, AnAnswerThePhoneDoesNotTakeEndsAtTheWriteTimeout) {
  Runtime runtime{2};
  tcp::acceptor acceptor(asio::make_strand(runtime.executor()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  LocalSocketOptions options;
  options.write_timeout = 300ms;
  auto outcome = asio::co_spawn(acceptor.get_executor(), answer_on_full_socket(acceptor, options), asio::use_future);
  asio::io_context client_ioc;
  tcp::socket client(client_ioc);
  client.open(tcp::v4());
  client.set_option(tcp::socket::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer(std::string_view(
                          "GET /v1/e2ee/session?routeId=test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "the answer was never given up";
  auto [upgraded, took] = outcome.get();
  EXPECT_FALSE(upgraded);
  EXPECT_GE(took, 300ms);
}

TEST_F(LocalSocketTest, CancelledReceiveCompletesPromptly) {
  bool timer_won = false;
  start([&](LocalSocketTransport& t) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    Task<Result<std::optional<Bytes>, PeerTransportError>> frame = t.next_frame();
    Task<std::tuple<boost::system::error_code>> expiry = timer.async_wait(use_tuple);
    auto first = co_await (std::move(frame) || std::move(expiry));
    timer_won = first.index() == 1;
  });
  finish();
  EXPECT_TRUE(timer_won);
}

TEST_F(LocalSocketTest, CloseSendsACloseWithoutStatus) {
  bool closed_ok = false;
  start([&](LocalSocketTransport& t) -> Task<void> {
    auto closed = co_await t.close();
    closed_ok = closed.ok();
  });
  beast::flat_buffer in;
  boost::system::error_code ec;
  client_.read(in, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client_.reason().code, websocket::close_code::none);
  finish();
  EXPECT_TRUE(closed_ok);
}

}  // namespace
}  // namespace dz
