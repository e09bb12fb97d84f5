// No one client takes the phone endpoint away from the others, through the
// real server: silent upgrades give way to a phone that pairs, one device
// past its session limit loses its oldest sessions (and a new phone still
// pairs), a flood of handshake message 1s is held to the handshake budget
// while an admitted phone is answered, and the ends that anyone can cause
// before admission reach the log as counted summaries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>

#include "api/api_test_world.h"
#include "api/ws_test_client.h"
#include "e2ee_probe/probe_session.h"
#include "platform/open_file_limit.h"
#include "test_support/faulty_stores.h"
#include "test_support/log_capture.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using test::ApiWorld;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Runs a phone's steps on a strand of the server's runtime and waits.
template <class T>
T on_phone(Task<T> task) {
  auto strand = boost::asio::make_strand(test::api_runtime().executor());
  auto done = boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future);
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the phone's steps did not finish";
    std::abort();
  }
  return done.get();
}

struct Offer {
  std::string url;
  std::string route;
  std::string ticket;
  std::vector<std::uint8_t> desktop_key;
};

Offer take_offer(ApiWorld& world) {
  auto reply = world.client()->request("POST", "/v1/e2ee/pairing-offer");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  Offer offer;
  offer.url = "ws://127.0.0.1:" + std::to_string(world.port()) + "/v1/e2ee/session";
  offer.route = test::json_path_text(reply.body, {"offer", "routeId"});
  offer.ticket = test::json_path_text(reply.body, {"offer", "oneTimeTicket"});
  auto key = probe::pinned_desktop_key(test::json_path_text(reply.body, {"offer", "desktopStaticKey"}));
  EXPECT_TRUE(key.ok());
  if (key) offer.desktop_key = *key;
  return offer;
}

std::string session_target(const ApiWorld& world) {
  return "/v1/e2ee/session?routeId=" + world.state.e2ee->local_route_id();
}

// A new phone's handshake message 1 to the offer's desktop, with a key of
// its own; empty when it could not be written.
std::string message_1_for(const Offer& offer) {
  auto key = generate_static_keypair();
  auto initiator = new_pairing_initiator(*key, offer.desktop_key);
  auto message_1 = write_phone_prologue(*initiator);
  if (!message_1) return {};
  return std::string(message_1->begin(), message_1->end());
}

// A phone of the test: its key, and once paired its credential and device.
struct Phone {
  StaticKeypair key = *generate_static_keypair();
  std::string credential;
  std::string device_id;
};

// Pairs `phone` with the offer's ticket; the session, after its grant and
// its approval request, or nullopt.
std::optional<probe::ProbeSession> pair(const Offer& offer, Phone& phone, std::string name) {
  return on_phone([&]() -> Task<std::optional<probe::ProbeSession>> {
    const PairingClientHello hello = probe::client_hello_with_ticket(name, offer.ticket);
    auto session = co_await probe::connect_probe_session(offer.url, offer.route, offer.desktop_key, hello, phone.key);
    if (!session) co_return std::nullopt;
    auto grant = co_await probe::receive_probe_message(*session);
    const auto* granted = grant ? std::get_if<control::ResumeCredentialGranted>(&grant->body) : nullptr;
    if (!granted) co_return std::nullopt;
    phone.credential = granted->grant.credential;
    phone.device_id = granted->grant.device_id;
    auto request = co_await probe::receive_probe_message(*session);
    if (!request || !std::holds_alternative<control::DeviceApprovalRequest>(request->body)) co_return std::nullopt;
    co_return std::move(*session);
  }());
}

std::optional<probe::ProbeSession> pair(ApiWorld& world, Phone& phone, std::string name) {
  return pair(take_offer(world), phone, std::move(name));
}

// Resumes `phone`; the session after its first message (the device state).
std::optional<probe::ProbeSession> resume(ApiWorld& world, const Phone& phone) {
  const Offer offer = take_offer(world);
  return on_phone([&]() -> Task<std::optional<probe::ProbeSession>> {
    const PairingClientHello hello = probe::probe_resume_client_hello(phone.credential);
    auto session = co_await probe::connect_probe_session(offer.url, offer.route, offer.desktop_key, hello, phone.key);
    if (!session) co_return std::nullopt;
    auto state = co_await probe::receive_probe_message(*session);
    if (!state) co_return std::nullopt;
    co_return std::move(*session);
  }());
}

// The upgrades of a process that opens the endpoint and never says a word,
// past every session slot the endpoint has, at serve's own limits: the
// oldest silent ones are closed as new ones come, so the slots never fill
// and a phone pairs through them.
TEST(PhoneEndpointFairness, SilentUpgradesGiveWayToAPhoneThatPairs) {
  ASSERT_TRUE(raise_open_file_limit(8'192).ok());  // both ends of every connection live in this process
  ApiWorld world;
  const api::E2eeSessionOptions slots;
  test::WsClient::Options ws;
  ws.target = session_target(world);
  ws.read_timeout = 10s;
  std::vector<std::unique_ptr<test::WsClient>> silent;
  for (std::size_t i = 0; i < slots.max_sessions + 76; ++i) {
    silent.push_back(std::make_unique<test::WsClient>(world.port(), ws));
    ASSERT_FALSE(silent.back()->error()) << "upgrade " << i << ": " << silent.back()->error().message();
  }
  EXPECT_LE(world.state.peer_limits->handshakes.unfinished(), HandshakeGateOptions{}.max_unfinished);
  // The first one was closed to make room long before its 12 s deadline.
  EXPECT_FALSE(silent.front()->read().has_value());

  Phone phone;
  EXPECT_TRUE(pair(world, phone, "Through the silence").has_value());
}

// A device that was never approved resumes again and again and leaves its
// sessions idle: each admission past its limit closes its oldest session,
// so its newest (a phone reconnecting over its own dead session) is served
// and the endpoint's slots stay free for a new phone.
TEST(PhoneEndpointFairness, OneDevicePastItsSessionLimitLosesItsOldestSessions) {
  test::ApiWorldOptions options;
  options.e2ee_sessions.max_sessions = 12;  // one device alone could fill these without its own limit
  ApiWorld world(options);
  const std::size_t per_device = PeerSessionLimitOptions{}.sessions_per_device;
  Phone pending;
  std::vector<probe::ProbeSession> sessions;
  auto paired = pair(world, pending, "Never approved");
  ASSERT_TRUE(paired.has_value());
  sessions.push_back(std::move(*paired));
  for (std::size_t i = 1; i < options.e2ee_sessions.max_sessions + 4; ++i) {
    auto resumed = resume(world, pending);
    ASSERT_TRUE(resumed.has_value()) << "resume " << i;
    sessions.push_back(std::move(*resumed));
  }
  on_phone([&]() -> Task<void> {
    for (std::size_t i = 0; i + per_device < sessions.size(); ++i) {
      auto closed = co_await probe::expect_connection_closed(sessions[i], "an old session was not closed");
      EXPECT_TRUE(closed.ok()) << "session " << i << ": " << closed.error().display();
    }
    // The newest are served: a pending device's heartbeat is answered (with
    // its pending approval).
    for (std::size_t i = sessions.size() - per_device; i < sessions.size(); ++i) {
      auto sent = co_await probe::send_probe_envelope(control::new_control_envelope(control::Heartbeat{}), sessions[i]);
      EXPECT_TRUE(sent.ok()) << "session " << i;
      auto reply = co_await probe::receive_probe_message(sessions[i]);
      EXPECT_TRUE(reply.ok()) << "session " << i << ": " << (reply.ok() ? "" : reply.error().display());
    }
  }());

  Phone other;
  EXPECT_TRUE(pair(world, other, "Another phone").has_value());
}

// Valid message 1s as fast as one connection after another can send them,
// with a small budget so that the test sees it spent: the daemon answers no
// more than the budget allows while an admitted phone's heartbeats are
// answered throughout, and a phone refused by the budget pairs when it
// reconnects.
TEST(PhoneEndpointFairness, AFloodOfMessage1sIsHeldToTheHandshakeBudget) {
  test::ApiWorldOptions options;
  options.peer_limits.handshakes.per_second = 2;
  options.peer_limits.handshakes.burst = 4;
  // Shorter than the time between turns (500 ms), so that a message 1 past
  // the budget is left unanswered instead of waiting for its turn.
  options.peer_limits.handshakes.max_wait = 250ms;
  ApiWorld world(options);
  Phone approved;
  ASSERT_TRUE(pair(world, approved, "Admitted phone").has_value());
  world.device(DeviceCommand::Approve{approved.device_id, true});
  auto admitted = resume(world, approved);
  ASSERT_TRUE(admitted.has_value());

  test::WsClient::Options ws;
  ws.target = session_target(world);
  ws.read_timeout = 10s;
  const Offer offer = take_offer(world);
  const std::string m1 = message_1_for(offer);
  ASSERT_FALSE(m1.empty());
  int answered = 0, unanswered = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 40; ++i) {
    test::WsClient client(world.port(), ws);
    ASSERT_FALSE(client.error()) << client.error().message();
    client.send(m1, false);
    if (client.read()) {
      ++answered;
    } else {
      ++unanswered;
    }
    if (i % 5 == 4) {
      auto ack = on_phone(probe::expect_heartbeat_ack(*admitted));
      EXPECT_TRUE(ack.ok()) << "heartbeat during the flood: " << (ack.ok() ? "" : ack.error().display());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // What the budget held when the flood began (the burst at most) and what
  // came back while it ran.
  EXPECT_LE(answered, options.peer_limits.handshakes.burst + options.peer_limits.handshakes.per_second * seconds + 1)
      << "over " << seconds << " s";
  EXPECT_GT(unanswered, 0);

  // A phone refused by the budget reconnects, as a real client does, with
  // the same ticket: a handshake left unanswered does not use it up.
  const Offer late_offer = take_offer(world);
  Phone late;
  bool paired = false;
  for (int attempt = 0; attempt < 100 && !paired; ++attempt) {
    paired = pair(late_offer, late, "Late phone").has_value();
    if (!paired) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(paired);
}

// A phone that sends message 1 and goes while it waits for its turn is let
// go at once: its place among the waiting turns is free for the phones
// after it, instead of held until a turn it would spend on nobody.
TEST(PhoneEndpointFairness, APhoneThatLeavesWhileWaitingForItsTurnIsLetGoAtOnce) {
  test::ApiWorldOptions options;
  options.peer_limits.handshakes.per_second = 0.1;  // a turn every 10 s
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.max_wait = 12s;
  ApiWorld world(options);
  HandshakeGate& gate = world.state.peer_limits->handshakes;
  ASSERT_EQ(gate.take_computation(), HandshakeGate::Clock::duration::zero());  // the burst
  const Offer offer = take_offer(world);
  const std::string message_1 = message_1_for(offer);
  ASSERT_FALSE(message_1.empty());
  test::WsClient::Options ws;
  ws.target = session_target(world);
  auto leaving = std::make_unique<test::WsClient>(world.port(), ws);
  ASSERT_FALSE(leaving->error()) << leaving->error().message();
  ASSERT_TRUE(test::eventually_blocking([&] { return gate.unfinished() == 1; }, 5s)) << "the connection took no place";
  leaving->send(message_1, false);
  // Its turn is 10 s away: it waits, owing us nothing.
  ASSERT_TRUE(test::eventually_blocking([&] { return gate.waiting() == 1; }, 5s)) << "its turn never queued";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gate.waiting(), 1u);
  EXPECT_EQ(gate.unfinished(), 0u);
  leaving.reset();
  EXPECT_TRUE(test::eventually_blocking([&] { return gate.waiting() == 0; }, 4s))
      << "the phone was held after it left";
}

// A phone whose message 1 waits for its turn has shown that it answers:
// silent upgrades that come meanwhile, more than the places hold, take one
// another's places and not its place among the waiting turns, and it pairs
// once its turn comes.
TEST(PhoneEndpointFairness, SilentUpgradesGiveWayBeforeAPhoneWaitingForItsTurn) {
  test::ApiWorldOptions options;
  options.e2ee_sessions.max_sessions = 32;
  options.peer_limits.handshakes.max_unfinished = 4;
  options.peer_limits.handshakes.per_second = 1;  // its turn 1 s away
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.max_wait = 10s;
  ApiWorld world(options);
  HandshakeGate& gate = world.state.peer_limits->handshakes;
  ASSERT_EQ(gate.take_computation(), HandshakeGate::Clock::duration::zero());  // the burst
  const Offer offer = take_offer(world);
  Phone phone;
  auto paired = std::async(std::launch::async, [&] { return pair(offer, phone, "Waiting for its turn").has_value(); });
  ASSERT_TRUE(test::eventually_blocking([&] { return gate.waiting() == 1; }, 5s)) << "the phone's turn never queued";
  test::WsClient::Options ws;
  ws.target = session_target(world);
  std::vector<std::unique_ptr<test::WsClient>> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(std::make_unique<test::WsClient>(world.port(), ws));
    ASSERT_FALSE(silent.back()->error()) << "upgrade " << i << ": " << silent.back()->error().message();
  }
  EXPECT_TRUE(paired.get());
  EXPECT_LE(gate.unfinished(), options.peer_limits.handshakes.max_unfinished);
}

// The sum of the counts of the summary lines for `code`, and their number.
std::pair<long, int> summarised(const std::string& log, const std::string& code) {
  const std::regex line("E2EE sessions closed before admission code=" + code + " count=([0-9]+)");
  long sum = 0;
  int lines = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    sum += std::stol((*it)[1]);
    ++lines;
  }
  return {sum, lines};
}

// Connections that end before admission (here each sends a text message)
// are counted and summarised once per window, not logged one by one.
TEST(PhoneEndpointFairness, EndsBeforeAdmissionAreLoggedAsCountedSummaries) {
  test::LogCapture log;
  test::ApiWorldOptions options;
  options.peer_limits.unadmitted_log_window = 300ms;
  ApiWorld world(options);
  test::WsClient::Options ws;
  ws.target = session_target(world);
  const int kConnections = 25;
  const auto start = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    test::WsClient client(world.port(), ws);
    ASSERT_FALSE(client.error()) << client.error().message();
    client.send("not a handshake", true);
    EXPECT_FALSE(client.read().has_value());
  }
  const auto sent_for = Clock::now() - start;
  const auto deadline = Clock::now() + 5s;
  while (summarised(log.text(), "binary_frames_required").first < kConnections && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto [sum, lines] = summarised(log.text(), "binary_frames_required");
  EXPECT_EQ(sum, kConnections) << log.text();
  // One line per window that saw an end, at most.
  EXPECT_LE(lines, 2 + sent_for / options.peer_limits.unadmitted_log_window) << log.text();
  EXPECT_EQ(log.occurrences("E2EE session closed"), 0) << log.text();
}

// Sessions that end after a complete handshake, two of each kind: a
// failure of the daemon's own stores once the phone's ticket was accepted
// is logged once per session, while a ticket that admits nobody (anyone can
// send one) is only counted.
TEST(PhoneEndpointFairness, StoreFailuresAreLoggedOncePerSessionWhileRefusedTicketsAreCounted) {
  test::LogCapture log;
  test::StoreFaults faults;
  test::ApiWorldOptions options;
  options.peer_limits.unadmitted_log_window = 300ms;
  test::wrap_faulty_stores(options, faults);
  ApiWorld world(options);
  struct Case {
    const char* what;
    std::atomic<bool>* fault;  // none: the ticket is one nobody issued
    const char* code;
    bool summarised;
  };
  // The counted case goes last: once its summary is written, every end
  // counted before it has been written too.
  const std::vector<Case> cases = {
      {"registration refused", &faults.save_device, "control_failed", false},
      {"credential not issued", &faults.save_credential, "session_admission_rejected", false},
      {"unknown ticket", nullptr, "pairing_ticket_rejected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) *c.fault = true;
    for (int i = 0; i < 2; ++i) {
      Offer offer = take_offer(world);
      if (!c.fault) offer.ticket = std::string(43, 'T');
      Phone phone;
      const bool closed = on_phone([&]() -> Task<bool> {
        const PairingClientHello hello = probe::client_hello_with_ticket("Unlucky phone", offer.ticket);
        auto session = co_await probe::connect_probe_session(offer.url, offer.route, offer.desktop_key, hello, phone.key);
        if (!session) co_return false;
        auto ended = co_await probe::expect_connection_closed(*session, "the session went on");
        co_return ended.ok();
      }());
      // The session's line, if any, is written before its connection closes.
      EXPECT_TRUE(closed);
    }
    if (c.fault) *c.fault = false;
  }
  const auto deadline = Clock::now() + 5s;
  while (summarised(log.text(), "pairing_ticket_rejected").first < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(summarised(log.text(), c.code).first, c.summarised ? 2 : 0) << log.text();
    EXPECT_EQ(log.occurrences("E2EE session closed code=" + std::string(c.code)), c.summarised ? 0 : 2) << log.text();
  }
}

// Senders that go silent after message 1 wait for turns the budget cannot
// give them for seconds: their waiting turns have a cap of their own, so
// they hold no more session slots than it allows (the oldest give way to
// newcomers), and a phone that comes after them is upgraded, served
// behind no more turns than the cap holds, and paired.
TEST(PhoneEndpointFairness, WaitingTurnsHoldNoMoreSlotsThanTheirCap) {
  test::LogCapture log;
  test::ApiWorldOptions options;
  options.peer_limits.unadmitted_log_window = 50ms;
  options.e2ee_sessions.max_sessions = 8;
  options.peer_limits.handshakes.max_unfinished = 4;
  options.peer_limits.handshakes.max_waiting = 4;
  // Two a second: the phone is served in its order, behind the turns the
  // senders still hold (at most the cap's), within its client's 3 s.
  options.peer_limits.handshakes.per_second = 2;
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.max_wait = 10s;  // every sender's turn would come within it
  ApiWorld world(options);
  const Offer offer = take_offer(world);
  test::WsClient::Options ws;
  ws.target = session_target(world);
  std::vector<std::unique_ptr<test::WsClient>> senders;
  for (std::size_t i = 0; i < options.e2ee_sessions.max_sessions; ++i) {
    const std::string message_1 = message_1_for(offer);
    ASSERT_FALSE(message_1.empty());
    senders.push_back(std::make_unique<test::WsClient>(world.port(), ws));
    ASSERT_FALSE(senders.back()->error()) << "sender " << i << ": " << senders.back()->error().message();
    senders.back()->send(message_1, false);
  }
  // The first was answered at once from the burst and owes its message 3;
  // of the others' turns the oldest gave way at once: their sessions ended
  // (the summary comes after the end, and the slot is given back with it)
  // long before the budget could have answered them.
  const long given_way =
      static_cast<long>(options.e2ee_sessions.max_sessions - 1 - options.peer_limits.handshakes.max_waiting);
  EXPECT_TRUE(test::eventually_blocking([&] { return summarised(log.text(), "handshake_evicted").first >= given_way; },
                                        900ms))
      << log.text();
  EXPECT_LE(world.state.peer_limits->handshakes.waiting(), options.peer_limits.handshakes.max_waiting);

  Phone phone;
  const auto start = Clock::now();
  EXPECT_TRUE(pair(take_offer(world), phone, "After the silent senders").has_value());
  // Its upgrade found a slot; its turn took the place of the oldest
  // sender's and was served in its order, behind no more turns than the
  // cap holds (three, 1.5 s).
  EXPECT_LT(Clock::now() - start, 3s);
}

// Senders that wait for their answers, more than the places for
// handshakes waiting on the phone: their turns wait in places of their
// own, so no sender evicts another (each is paced by the budget instead of
// refused and straight back), and a new phone pairs on its first attempt,
// behind no more turns than there are senders. With the turns waiting in
// the handshake places, every sender evicted the oldest and was back at
// once, and the phone's place went too before its turn came.
TEST(PhoneEndpointFairness, APhonePairsAtOnceBehindMoreWaitingSendersThanThePlaces) {
  test::ApiWorldOptions options;
  // Fewer than the senders, but more than are ever between their
  // connection and their message 1 at once (a phone's own place there is
  // the oldest's to lose).
  options.peer_limits.handshakes.max_unfinished = 8;
  options.peer_limits.handshakes.max_waiting = 32;
  options.peer_limits.handshakes.per_second = 20;  // the phone waits behind 12 turns: 0.6 s
  options.peer_limits.handshakes.burst = 1;
  options.peer_limits.handshakes.max_wait = 10s;
  ApiWorld world(options);
  const Offer offer = take_offer(world);
  const std::string m1 = message_1_for(offer);
  ASSERT_FALSE(m1.empty());
  constexpr int kSenders = 12;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      test::WsClient::Options ws;
      ws.target = session_target(world);
      ws.read_timeout = 15s;
      while (!stop) {
        test::WsClient sender(world.port(), ws);
        if (sender.error()) continue;
        sender.send(m1, false);
        if (sender.read()) ++answered;
      }
    });
  }
  HandshakeGate& gate = world.state.peer_limits->handshakes;
  // Every sender has been answered once: they are paced by the budget.
  const bool paced = test::eventually_blocking([&] { return answered >= kSenders; }, 10s);
  Phone phone;
  const bool paired = pair(offer, phone, "Behind the senders").has_value();
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_TRUE(paced) << "the senders were not all answered: they evicted one another";
  EXPECT_TRUE(paired) << "the phone's first attempt was refused";
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(gate.waiting_evicted(), 0u);
}

}  // namespace
}  // namespace dz
