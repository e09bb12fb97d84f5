// The phone's side of the encrypted channel against a scripted desktop:
// what ends a wait for the next message, what counts as a closed
// connection, a pushed revocation's three checks, how the phone closes a
// session, and the TLS of a wss URL (against the test relay).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2ee_probe/probe_checks.h"
#include "e2ee_probe/probe_steps.h"
#include "e2ee_probe/scripted_desktop.h"
#include "remote_relay/test_relay.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using test::DesktopSide;
using test::ScriptedDesktop;
using Void = Result<void, AnyError>;
using PhoneBody = std::function<Task<Void>(probe::ProbeSession&)>;

std::string session_outcome(const Void& r) { return r ? "ok" : r.error().display(); }

// Runs `body` as the phone of a desktop following `script`.
std::string run(const ScriptedDesktop::Script& script, const PhoneBody& body) {
  ScriptedDesktop desktop(script);
  return session_outcome(desktop.phone(body));
}

control::ControlMessage status(DeviceStatus s) { return control::DeviceStatusChanged{"device-1", s}; }

TEST(ReceiveProbeMessage, EndsWithTheTextOfWhatCameInPlaceOfABinaryMessage) {
  const PhoneBody receive = [](probe::ProbeSession& s) -> Task<Void> {
    auto m = co_await probe::receive_probe_message(s);
    if (!m) co_return std::move(m).failure();
    co_return Void{};
  };
  const std::pair<ScriptedDesktop::Script, std::string> cases[] = {
      {[](DesktopSide& d) { d.send(control::Heartbeat{}); }, "ok"},
      {[](DesktopSide& d) { d.send_text("{\"type\":\"heartbeat\"}"); }, "E2EE endpoint returned a text frame"},
      {[](DesktopSide& d) { d.close(); }, "websocket closed"},
      {[](DesktopSide& d) { d.drop(); }, "websocket closed"},
      {[](DesktopSide&) {}, "websocket response timed out"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(run(script, receive), expected);
}

TEST(ReceiveProbeMessage, PingsKeepTheWaitOpenAndEachIsAnswered) {
  // Four pings a second apart outlast the 3 s silence limit only because
  // each one restarts it.
  int pongs = 0;
  std::string after;
  const ScriptedDesktop::Script script = [&](DesktopSide& d) {
    for (int i = 0; i < 4; ++i) {
      d.ping();
      std::this_thread::sleep_for(1s);
    }
    d.send(control::Heartbeat{});
    after = d.next_kind(&pongs);
  };
  const PhoneBody body = [](probe::ProbeSession& s) -> Task<Void> {
    auto m = co_await probe::receive_probe_message(s);
    if (!m) co_return std::move(m).failure();
    control::ControlMessage beat = control::Heartbeat{};
    auto sent = co_await probe::send_message(s, std::move(beat));
    if (!sent) co_return std::move(sent).failure();
    co_return Void{};
  };
  EXPECT_EQ(run(script, body), "ok");
  EXPECT_EQ(after, "binary");
  EXPECT_EQ(pongs, 4);
}

TEST(ExpectConnectionClosed, OnlyTheEndOfTheConnectionWithinTwoSecondsPasses) {
  const PhoneBody closed = [](probe::ProbeSession& s) -> Task<Void> {
    co_return co_await probe::expect_connection_closed(s, "connection was not closed");
  };
  const std::pair<ScriptedDesktop::Script, std::string> cases[] = {
      {[](DesktopSide& d) { d.close(); }, "ok"},
      {[](DesktopSide& d) { d.drop(); }, "ok"},
      {[](DesktopSide& d) { d.send(control::Heartbeat{}); }, "connection was not closed"},
      {[](DesktopSide& d) { d.ping(); }, "connection was not closed"},
      {[](DesktopSide&) {}, "connection was not closed"},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(&script - &cases[0].first);
    EXPECT_EQ(run(script, closed), expected);
  }
}

TEST(ExpectRevokedAndClosed, NeedsTheRevocationInTimeAsTheVeryNextMessageAndThenTheEnd) {
  const probe::RevocationTexts texts{"blocked", "wrong message; received ", "not closed", true};
  const auto check = [&](std::optional<std::chrono::milliseconds> deadline) -> PhoneBody {
    return [&texts, deadline](probe::ProbeSession& s) -> Task<Void> {
      co_return co_await probe::expect_revoked_and_closed(s, deadline, texts);
    };
  };
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
    ScriptedDesktop::Script script;
    std::string expected;
  };
  const Case cases[] = {
      {"pushed and closed", 800ms,
       [](DesktopSide& d) {
         d.send(status(DeviceStatus::Revoked));
         d.close();
       },
       "ok"},
      {"pushed after the deadline", 800ms,
       [](DesktopSide& d) {
         std::this_thread::sleep_for(1500ms);
         d.send_late(status(DeviceStatus::Revoked));
       },
       "blocked"},
      {"the same delay without a deadline", std::nullopt,
       [](DesktopSide& d) {
         std::this_thread::sleep_for(1500ms);
         d.send(status(DeviceStatus::Revoked));
         d.drop();
       },
       "ok"},
      {"another message first", 800ms,
       [](DesktopSide& d) {
         d.send(control::CommandAccepted{"cmd", "start"});
         d.send(status(DeviceStatus::Revoked));
       },
       "wrong message; received command_accepted"},
      {"another status", std::nullopt, [](DesktopSide& d) { d.send(status(DeviceStatus::Allowed)); },
       "wrong message; received device_status_changed"},
      {"a message after the revocation", 800ms,
       [](DesktopSide& d) {
         d.send(status(DeviceStatus::Revoked));
         d.send(control::Heartbeat{});
         d.close();
       },
       "not closed"},
      {"left open", 800ms, [](DesktopSide& d) { d.send(status(DeviceStatus::Revoked)); }, "not closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.script, check(c.deadline)), c.expected) << c.name;
}

TEST(CloseProbeSession, SendsOneCloseAndDropsTheConnectionWithoutWaitingForTheDesktop) {
  // The desktop pings and then reads nothing until the phone has closed:
  // a phone that waited for the desktop's own Close would wait here.
  std::promise<void> phone_closed;
  std::vector<std::uint8_t> sent;
  std::chrono::steady_clock::duration took{};
  {
    ScriptedDesktop desktop([&](DesktopSide& d) {
      d.ping();
      EXPECT_EQ(phone_closed.get_future().wait_for(10s), std::future_status::ready);
      sent = d.raw_rest();
    });
    const PhoneBody close = [](probe::ProbeSession& s) -> Task<Void> {
      // Time for the ping to arrive: it is there, unread, when the phone
      // closes.
      co_await probe::pause(300ms);
      co_return co_await probe::close_probe_session(std::move(s));
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session_outcome(desktop.phone(close)), "ok");
    took = std::chrono::steady_clock::now() - start;
    phone_closed.set_value();
  }
  EXPECT_LT(took, 5s);
  // One Close frame without code or reason (masked, as a client's frames
  // are), and nothing else: no pong answered the ping.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], 0x88);
  EXPECT_EQ(sent[1], 0x80);
}

// wss against the test relay, which serves TLS with a certificate from a
// CA made for the test. The probe trusts the system's roots, and through
// SSL_CERT_FILE what the environment names. Past TLS and the upgrade, the
// relay (with no desktop linked) ends the phone's connection.
class ProbeTls : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::string connect(const std::string& certificate_name, bool trust_the_test_ca, const std::string& url_host) {
    test::TestCertificates certs = test::make_test_certificates(certificate_name);
    const std::filesystem::path ca = dir_.path() / "ca.pem";
    test::write_file(ca, certs.ca_pem, 0600);
    if (trust_the_test_ca) {
      ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    test::TestRelayOptions options;
    options.certificate_pem = certs.certificate_pem;
    options.private_key_pem = certs.private_key_pem;
    test::TestRelay relay(options);
    return test::run_task(ioc_, connect_phone(relay.url(url_host) + "/v1/relay/phone", options.route_id),
                          std::chrono::seconds(20));
  }

  static Task<std::string> connect_phone(std::string url, std::string route) {
    auto phone_key = *generate_static_keypair();
    auto desktop_key = *generate_static_keypair();
    PairingClientHello hello = probe::client_hello_with_ticket("tls phone", "ticket");
    auto session = co_await probe::connect_probe_session(url, route, desktop_key.public_key(), hello, phone_key);
    drop_pairing_client_hello(hello);
    co_return session ? "connected" : session.error().display();
  }

  test::ScopedTempDir dir_;
  boost::asio::io_context ioc_;
};

TEST_F(ProbeTls, AWssUrlGoesOverVerifiedTls) {
  EXPECT_EQ(connect("localhost", true, "localhost"), "websocket closed");
  // A certificate for another name, and one from a CA the system does not
  // trust.
  EXPECT_EQ(connect("relay.invalid", true, "localhost"), "certificate verify failed (SSL routines)");
  EXPECT_EQ(connect("localhost", false, "localhost"), "certificate verify failed (SSL routines)");
}

}  // namespace
}  // namespace dz
