// The pairing offer and the encrypted session endpoint through the real
// server: the offer's body and its ticket cap, the session route's checks in
// their order, and a phone that pairs with an offer's ticket.
#include "api/e2ee_api.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api_test_world.h"
#include "control/fingerprint.h"
#include "e2ee_probe/probe_session.h"
#include "secure_channel/base64url.h"
#include "secure_channel/relay_config.h"

namespace dz {
namespace {

using test::ApiWorld;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers that the session route's upgrade checks ask for. Several refusal cases change or
// drop just one of them, so the reply can be laid to that header.
Headers upgrade_headers() {
  return {{"connection", "Upgrade"},
          {"upgrade", "websocket"},
          {"sec-websocket-version", "13"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

TEST(PairingOffer, NamesTheLocalEndpointAndTheCurrentKey) {
  test::FixedClock clock(1'700'000'000'000);
  ApiWorld world;
  auto client = world.client();
  auto first = client->request("POST", "/v1/e2ee/pairing-offer", {}, "ignored");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  const E2eeContext& e2ee = *world.state.e2ee;
  const auto key = e2ee.identity()->public_key();
  // The ticket differs from offer to offer, so the body is compared in pieces around it: this
  // prefix up to the ticket, then the suffix after it. Together with the ticket they cover the
  // whole body, so an added or reordered field fails the test.
  const std::string prefix = R"({"ok":true,"offer":{"protocol":"tavrin-e2ee/1","relayUrl":"ws://127.0.0.1:0/v1/e2ee/session","routeId":")" +
                             e2ee.local_route_id() + R"(","oneTimeTicket":")";
  EXPECT_EQ(first.body.substr(0, prefix.size()), prefix);
  const std::string ticket = test::json_path_text(first.body, {"offer", "oneTimeTicket"});
  EXPECT_EQ(ticket.size(), 43u);
  // The ticket lives for five minutes: the fixed clock's 1'700'000'000'000 plus 300'000 ms. Key,
  // fingerprint and persistence are read from the world's own E2eeContext, so the offer must
  // describe the identity in use now. With no relay configured, relayConnected is still true.
  const std::string suffix = R"(","expiresAtMs":1700000300000,"desktopStaticKey":")" + base64url_encode(key) +
                             R"(","desktopFingerprint":")" + control::device_fingerprint(key) +
                             R"("},"identityPersistence":")" + e2ee.identity_persistence() +
                             R"(","relayConnected":true})";
  EXPECT_EQ(first.body.substr(prefix.size() + ticket.size()), suffix);

  // A second offer: another ticket for the same route and key; both stand.
  auto second = client->request("POST", "/v1/e2ee/pairing-offer");
  ASSERT_EQ(second.status, 200u);
  EXPECT_NE(test::json_path_text(second.body, {"offer", "oneTimeTicket"}), ticket);
  EXPECT_EQ(test::json_path_text(second.body, {"offer", "routeId"}), e2ee.local_route_id());
  EXPECT_EQ(e2ee.tickets().snapshot().size(), 2u);
}

TEST(PairingOffer, WithARelayNamesTheRelayAndItsRoute) {
  test::ApiWorldOptions options;
  options.relay = std::make_shared<relay::RelaySettings>("wss://relay.example", "route-for-phones", "secret-secret");
  ApiWorld world(options);
  auto offer = world.client()->request("POST", "/v1/e2ee/pairing-offer");
  ASSERT_EQ(offer.status, 200u) << offer.body;
  EXPECT_EQ(test::json_path_text(offer.body, {"offer", "relayUrl"}), "wss://relay.example/v1/relay/phone");
  EXPECT_EQ(test::json_path_text(offer.body, {"offer", "routeId"}), "route-for-phones");
  // The relay settings alone are enough for an offer: it names the relay's URL and route even
  // though relayConnected is false.
  EXPECT_EQ(test::json_path_text(offer.body, {"relayConnected"}), "false");
  // The relay's route is not the local door's.
  auto session = world.client()->request("GET", "/v1/e2ee/session?routeId=route-for-phones", upgrade_headers());
  EXPECT_EQ(session.status, 404u);
}

TEST(PairingOffer, StopsAt128OutstandingTickets) {
  ApiWorld world;
  auto client = world.client();
  // None of these tickets is used, so all 128 stay outstanding and the request after the loop is
  // the first one over the cap.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(client->request("POST", "/v1/e2ee/pairing-offer").status, 200u) << i;
  auto refused = client->request("POST", "/v1/e2ee/pairing-offer");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body,
            R"({"error":"pairing_ticket_failed","message":"暂时无法生成一次性配对票据。","ok":false})");
  // The refusal neither adds a ticket nor clears out old ones to make room.
  EXPECT_EQ(world.state.e2ee->tickets().snapshot().size(), 128u);
}

// Each refusal of the session route, in the order the checks run: the
// upgrade request first, then the query, then the route id.
TEST(E2eeSessionRoute, RefusesInTheOrderOfItsChecks) {
  ApiWorld world;
  const std::string route = world.state.e2ee->local_route_id();
  std::string upper = route;
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // case built from this holds only if the route id has a lowercase letter; otherwise upper would
  // equal route.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Takes the headers by value, so each case edits its own copy. A header that is absent is not
  // added, which is why the browser case below builds its list by hand.
  auto with = [](Headers h, std::string name, std::string value) {
    for (auto& [k, v] : h) {
      if (k == name) v = value;
    }
    return h;
  };
  auto without = [](Headers h, std::string name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;
    std::string body;
  };
  const std::string not_found =
      R"({"error":"e2ee_route_not_found","message":"这个加密配对入口不存在或已经失效。","ok":false})";
  // A row with two things wrong shows the order: the plain GET without a query gets the upgrade
  // message, not the one about a missing routeId. Upgrade and query refusals are plain text, while
  // an unknown route and a browser origin get a JSON error.
  const std::vector<Case> cases = {
      {"a plain GET, whatever the route", "GET", "/v1/e2ee/session?routeId=" + route, {}, 400,
       "Connection header did not include 'upgrade'"},
      {"upgrade to another protocol", "GET", "/v1/e2ee/session?routeId=" + route,
       with(upgrade_headers(), "upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {"an older WebSocket version", "GET", "/v1/e2ee/session?routeId=" + route,
       with(upgrade_headers(), "sec-websocket-version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", "GET", "/v1/e2ee/session?routeId=" + route, without(upgrade_headers(), "sec-websocket-key"), 400,
       "`Sec-WebSocket-Key` header missing"},
      {"no query: the upgrade checks come first", "GET", "/v1/e2ee/session", {}, 400,
       "Connection header did not include 'upgrade'"},
      {"no routeId", "GET", "/v1/e2ee/session?other=1", upgrade_headers(), 400,
       "Failed to deserialize query string: missing field `routeId`"},
      {"routeId twice", "GET", "/v1/e2ee/session?routeId=" + route + "&routeId=" + route, upgrade_headers(), 400,
       "Failed to deserialize query string: duplicate field `routeId`"},
      {"the route in other letter case", "GET", "/v1/e2ee/session?routeId=" + upper, upgrade_headers(), 404,
       not_found},
      {"a prefix of the route", "GET", "/v1/e2ee/session?routeId=" + route.substr(0, route.size() - 1),
       upgrade_headers(), 404, not_found},
      {"POST never reaches the handler", "POST", "/v1/e2ee/session?routeId=" + route, upgrade_headers(), 405, ""},
      {"a browser page", "GET", "/v1/e2ee/session?routeId=" + route,
       [&] {
         // The upgrade headers are complete and the route exists, so the origin header alone
         // brings the 403.
         Headers h = upgrade_headers();
         h.emplace_back("origin", "null");
         return h;
       }(),
       403, R"({"error":"browser_origin_rejected","message":"本机服务不接受浏览器跨源请求。","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = world.client()->request(c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(E2eeSessionRoute, QueryIsFormDecodedAndOtherKeysIgnored) {
  // %5F decodes to an underscore and + to a space; x and the bare y are passed over without an
  // error.
  auto ok = api::read_e2ee_session_query("x=1&routeId=local%5Fab+c&y");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "local_ab c");
  EXPECT_EQ(api::read_e2ee_session_query("").error().body,
            "Failed to deserialize query string: missing field `routeId`");
  // A routeId that is present but empty counts as a value, not as a missing field, so the reader
  // passes it on.
  EXPECT_EQ(*api::read_e2ee_session_query("routeId="), "");
  // Broken escapes are kept as written: zz is not hexadecimal and %4 is one digit short.
  EXPECT_EQ(*api::read_e2ee_session_query("routeId=%zz%4"), "%zz%4");
}

// A phone that follows an offer: upgraded without the local token, paired
// with the offer's ticket, granted its credential and asked to be approved.
TEST(E2eeSessionRoute, APhoneFollowingAnOfferIsPaired) {
  test::ApiWorldOptions options;
  options.token = "a-local-token-of-sufficient-length-00";
  ApiWorld world(options);
  // With a token configured, the offer request carries it. The session below is given only the
  // URL, the route, the keys and the hello, so the ticket inside the hello has to be enough.
  auto offer = world.client()->request("POST", "/v1/e2ee/pairing-offer", {{"x-tavrin-local-token", *options.token}});
  ASSERT_EQ(offer.status, 200u) << offer.body;
  // The offer names the bind address; this world's server took a free port.
  const std::string url = "ws://127.0.0.1:" + std::to_string(world.port()) + "/v1/e2ee/session";
  auto phone_key = generate_static_keypair();
  ASSERT_TRUE(phone_key.ok());

  auto pinned = probe::pinned_desktop_key(test::json_path_text(offer.body, {"offer", "desktopStaticKey"}));
  ASSERT_TRUE(pinned.ok());
  const PairingClientHello hello =
      probe::client_hello_with_ticket("Route phone", test::json_path_text(offer.body, {"offer", "oneTimeTicket"}));
  const std::string route = test::json_path_text(offer.body, {"offer", "routeId"});
  // The captured references live in this closure, not in the coroutine's frame, so the closure
  // needs a name: a temporary would be gone while the coroutine is still suspended.
  auto phone = [&]() -> Task<std::vector<control::ControlEnvelope>> {
    std::vector<control::ControlEnvelope> got;
    auto session = co_await probe::connect_probe_session(url, route, *pinned, hello, *phone_key);
    // EXPECT and not ASSERT, because ASSERT leaves with a plain return, which a coroutine may not
    // contain. A failure is recorded and whatever was received so far is handed back, so the size
    // check after the wait fails as well.
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().debug());
    if (!session) co_return got;
    // Waits for two messages and no more; a third, if one came, would not be read.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await probe::receive_probe_message(*session);
      EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().display());
      if (!m) break;
      got.push_back(std::move(*m));
    }
    co_return got;
  };
  auto strand = boost::asio::make_strand(test::api_runtime().executor());
  // The coroutine runs on the runtime's executor while the test thread blocks on the future. An
  // exception thrown inside it is rethrown by get(). The 30-second limit ends the wait for a
  // session that never answers and makes it a failure.
  auto done = boost::asio::co_spawn(strand, phone(), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<control::ControlEnvelope> got = done.get();
  // Asserted before got is indexed, since a failed session returns fewer messages. The order
  // counts too: the credential must come first and the approval request second.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<control::ResumeCredentialGranted>(got[0].body));
  const auto* request = std::get_if<control::DeviceApprovalRequest>(&got[1].body);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->name, "Route phone");
}

}  // namespace
}  // namespace dz
