// The link over TLS: a wss test relay on 127.0.0.1 with a certificate from
// a CA made here and trusted through SSL_CERT_FILE. The certificate must
// name the host the URL names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "remote_relay/relay_test_world.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

class RelayTls : public ::testing::Test {
 protected:
  // The client reads the trusted roots at each attempt; this process trusts
  // the test's CA only.
  void trust(const std::string& ca_pem) {
    const std::filesystem::path file = dir_.path() / "ca.pem";
    test::write_file(file, ca_pem, 0600);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);
  }
  // A wss relay whose certificate names `host_name`, and the client
  // dialling it as "localhost".
  test::RelayClientWorld& start(const std::string& host_name, test::TestRelayOptions options = {},
                                remote_relay::RelayTimers timers = {}) {
    test::TestCertificates certs = test::make_test_certificates(host_name);
    trust(certs.ca_pem);
    options.certificate_pem = certs.certificate_pem;
    options.private_key_pem = certs.private_key_pem;
    world_.emplace(options);
    world_->use_timers(timers);
    world_->start(test::echo_session, {}, world_->relay().url("localhost"));
    return *world_;
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  test::ScopedTempDir dir_;
  std::optional<test::RelayClientWorld> world_;
};

TEST_F(RelayTls, TheRightNameConnectsAndCarriesPeers) {
  test::RelayClientWorld& world = start("localhost");
  ASSERT_TRUE(world.log().wait_for("remote opaque relay connected", 10s)) << world.log().text();
  // The desktop may see the relay's answer to its upgrade before the relay
  // has taken the link as its desktop; a frame sent in between is dropped.
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 10s));
  EXPECT_TRUE(world.settings().connected());
  std::array<std::uint8_t, 16> id{};
  id.fill(7);
  world.relay().send_frame(relay::RelayFrameKind::Open, id);
  world.relay().send_frame(relay::RelayFrameKind::Data, id, test::bytes_of("sealed"));
  auto frame = world.relay().next_desktop_frame(5s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, test::bytes_of("sealed"));
}

TEST_F(RelayTls, ACertificateForAnotherNameIsConnectFailed) {
  test::RelayClientWorld& world = start("relay.invalid");
  ASSERT_TRUE(world.log().wait_for("remote relay connection failed code=connect_failed", 10s, 2))
      << world.log().text();
  EXPECT_EQ(world.relay().desktop_links(), 0);
  EXPECT_EQ(world.log().occurrences("remote opaque relay connected"), 0);
  EXPECT_FALSE(world.settings().connected());
}

// The relay accepts the connection and never answers the TLS handshake:
// each attempt is given up at the connect timeout (connect_timeout is only
// the code when the deadline cut the attempt; serve's 15 s would not give
// two within the wait).
TEST_F(RelayTls, AnUnansweredTlsHandshakeEndsAtTheConnectTimeout) {
  test::TestRelayOptions options;
  options.mute = true;
  remote_relay::RelayTimers timers;
  timers.connect_timeout = 300ms;
  test::RelayClientWorld& world = start("localhost", options, timers);
  ASSERT_TRUE(world.log().wait_for("remote relay connection failed code=connect_timeout", 10s, 2))
      << world.log().text();
  EXPECT_GE(world.relay().accept_times().size(), 2u);
  EXPECT_EQ(world.log().occurrences("remote opaque relay connected"), 0);
}

}  // namespace
}  // namespace dz
