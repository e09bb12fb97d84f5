// The self-test's HTTP client and answer readers against canned answers:
// every ill-formed answer ends in its error, never a hang or a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "e2ee_probe/probe_http.h"
#include "e2ee_probe/probe_readers.h"
#include "e2ee_probe/one_shot_server.h"
#include "test_support/run_task.h"

namespace dz::probe {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Dereferences the parse result unchecked, so pass only well-formed address literals.
SocketAddress addr(std::string_view s) { return *SocketAddress::parse(s); }

// The texts are compared byte for byte, including header order. The bare POST still announces a
// length of 0, and the second body's 25 is its size in bytes.
TEST(ProbeHttpRequest, WritesTheFixedRequestTexts) {
  EXPECT_EQ(probe_post_request(addr("127.0.0.1:8790"), "/v1/e2ee/pairing-offer", ""),
            "POST /v1/e2ee/pairing-offer HTTP/1.1\r\nHost: 127.0.0.1:8790\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // An IPv6 address keeps its brackets in the Host header, which separates it from the port.
  EXPECT_EQ(probe_post_request(addr("[::1]:9"), "/api/devices/approve", R"({"approve":true,"id":"d"})"),
            "POST /api/devices/approve HTTP/1.1\r\nHost: [::1]:9\r\nContent-Type: application/json\r\n"
            "Content-Length: 25\r\nConnection: close\r\n\r\n{\"approve\":true,\"id\":\"d\"}");
  // The target goes out exactly as given, with its space unescaped: encoding is up to the caller.
  // A GET carries no content headers.
  EXPECT_EQ(probe_get_request(addr("127.0.0.1:1"), "/api/screen?session=a b&lines=160"),
            "GET /api/screen?session=a b&lines=160 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n");
}

// The head ends at the first empty line and its first line must be HTTP/1.1 with status 200; the
// reason phrase is free and may be missing. What follows is the body as it stands, even with
// another empty line in it. An answer without a complete head gets a different error from one with
// the wrong status. A head that is not UTF-8 is refused with the index of the bad byte, here 13,
// just after "HTTP/1.1 200 ".
TEST(ProbeHttpBody, AcceptsOnlyAComplete200Head) {
  struct Case {
    std::string response;
    std::string error;  // empty: accepted, `body` expected
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", "", "{}"},
      {"HTTP/1.1 200 Whatever\r\n\r\na\r\n\r\nb", "", "a\r\n\r\nb"},
      {"HTTP/1.1 200\r\n\r\n", "", ""},
      {"", "invalid HTTP response", ""},
      {"HTT", "invalid HTTP response", ""},
      {"HTTP/1.1 200 OK\r\ncontent-len", "invalid HTTP response", ""},
      {"HTTP/1.1 200 OK\n\n{}", "invalid HTTP response", ""},
      {"HTTP/1.1 202 Accepted\r\nx: y\r\n\r\n{}", "HTTP request failed: HTTP/1.1 202 Accepted", ""},
      {"HTTP/1.0 200 OK\r\n\r\n", "HTTP request failed: HTTP/1.0 200 OK", ""},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"ok\":false}", "HTTP request failed: HTTP/1.1 401 Unauthorized", ""},
      {"HTTP/1.1 20\r\n\r\n", "HTTP request failed: HTTP/1.1 20", ""},
      {"\r\n\r\n", "HTTP request failed: ", ""},
      {"HTTP/1.1 200 \xff\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 13", ""},
  };
  for (const Case& c : cases) {
    auto r = probe_http_body(bytes(c.response));
    // An empty error text marks an accepted case, so no refused case may expect an empty message.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.response << ": " << r.error().display();
      EXPECT_EQ(text(*r), c.body);
    } else {
      ASSERT_FALSE(r) << c.response;
      EXPECT_EQ(r.error().display(), c.error) << c.response;
    }
  }
  // The debug form is the display text in quotes.
  EXPECT_EQ(probe_http_body(bytes("HTTP/1.1 500 x\r\n\r\n")).error().debug(), "\"HTTP request failed: HTTP/1.1 500 x\"");
}

// A body's text is refused at the first byte that does not start a
// well-formed sequence, whatever makes it ill-formed.
TEST(ProbeUtf8Text, NamesWhereTheWellFormedPartEnds) {
  struct Case {
    std::string text;
    // The number of leading bytes that are well formed. "ok " is 3 bytes, the next character 3,
    // the space 1 and the last character 4, which makes 11, the full size.
    std::size_t valid;  // == size: accepted
  };
  const Case cases[] = {
      {"", 0},
      {"ok \xe4\xb8\xad \xf0\x9f\x98\x80", 11},  // three- and four-byte sequences
      {"ab\xc3", 2},                                // cut short at the end
      {"a\xc3(", 1},                                // a lead without its continuation
      {"\xc0\x80", 0},                              // an overlong form
      {"x\xed\xa0\x80", 1},                         // a surrogate
      {"\xf4\x90\x80\x80", 0},                      // above U+10FFFF
      {"\xe4\xb8\xad\x80", 3},                      // a stray continuation byte
      {"\xff", 0},
  };
  for (const Case& c : cases) {
    auto r = probe_utf8_text(bytes(c.text));
    // Also accepts the empty text, where both are 0. A refused case must give a number below its
    // size, such as 2 of 3 for the sequence cut short.
    if (c.valid == c.text.size()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      // The error length is 1 in each refused case, even where the sequence is cut short or
      // several of its bytes are wrong.
      EXPECT_EQ(r.error().debug(),
                "Utf8Error { valid_up_to: " + std::to_string(c.valid) + ", error_len: Some(1) }")
          << c.text;
    }
  }
}

using test::OneShotServer;

// Runs the client against real sockets. The first answer has no Content-Length, so only the
// closing of the connection tells the client that the body is complete.
TEST(ProbeHttpExchange, ReadsUntilTheServerClosesAndChecksTheAnswer) {
  auto& ioc = test::shared_io_context();
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}");
    auto r = test::run_task(ioc, probe_http_post(server.address(), "/api/security/rotate", R"({"clearDevices":true})"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(text(*r), "{\"a\":1}");
    // request() joins the server's thread, so it may be called only once a client has connected;
    // otherwise it would wait in accept. The bytes sent must equal the text the request builder
    // returns.
    EXPECT_EQ(server.request(), probe_post_request(server.address(), "/api/security/rotate", R"({"clearDevices":true})"));
  }
  {
    OneShotServer server("HTTP/1.1 202 Accepted\r\n\r\n");
    auto r = test::run_task(ioc, probe_http_get(server.address(), "/api/screen?session=s&lines=160"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "HTTP request failed: HTTP/1.1 202 Accepted");
  }
  {
    // Closed without a word, and closed in the middle of the head.
    for (const char* answer : {"", "HTTP/1.1 200 OK\r\nContent-Le"}) {
      // A new server for each answer, as one serves a single connection.
      OneShotServer server(answer);
      auto r = test::run_task(ioc, probe_http_get(server.address(), "/"));
      ASSERT_FALSE(r);
      // Both answers lack the empty line that ends a head, so they give the same error.
      EXPECT_EQ(r.error().display(), "invalid HTTP response");
    }
  }
  {
    // Nobody listens: the system's own error.
    SocketAddress gone = addr("127.0.0.1:1");
    {
      // Used only to find a port. The request below takes up its one connection, and leaving the
      // block closes the listening socket, so the next connect finds nobody there.
      OneShotServer server("");
      gone = server.address();
      (void)test::run_task(ioc, probe_http_get(gone, "/"));
    }
    auto r = test::run_task(ioc, probe_http_get(gone, "/"));
    ASSERT_FALSE(r);
    // Looks for one word only, as the rest of the text is the system's.
    EXPECT_NE(r.error().display().find("refused"), std::string::npos) << r.error().display();
  }
}

// An object may have its members in any order and may hold unknown ones, which are skipped along
// with their nested values. A missing or repeated known member is an error. White space may follow
// the value, but nothing else.
TEST(ProbeReaders, PairingResponseInBothFormsWithStrictMembers) {
  const std::string offer =
      R"({"protocol":"tavrin-e2ee/1","relayUrl":"ws://127.0.0.1:8790/v1/e2ee/session","routeId":"local_x",)"
      R"("oneTimeTicket":"t","expiresAtMs":1700000000000,"desktopStaticKey":"k","desktopFingerprint":"f"})";
  auto ok = read_pairing_response(bytes(R"({"ok":true,"relayConnected":false,"offer":)" + offer +
                                        R"(,"identityPersistence":"unix_owner_only_file","x":[{"y":null}]})" + "\n"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->identity_persistence, "unix_owner_only_file");
  EXPECT_EQ(ok->offer.relay_url, "ws://127.0.0.1:8790/v1/e2ee/session");
  EXPECT_EQ(ok->offer.expires_at_ms, 1700000000000);
  EXPECT_EQ(ok->offer.desktop_fingerprint, "f");

  // In the array form position replaces the names: the offer's seven members in order, then the
  // persistence. "r" stands third and so is the route id.
  auto arr = read_pairing_response(bytes(R"([["p","u","r","t",5,"k","f"],"ephemeral_development"])"));
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->offer.route_id, "r");

  struct Case {
    std::string body;
    std::string contains;
  };
  // The expiry has to be written as an integer: 1.5e12 is a whole number but is refused for its
  // form. 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const Case refused[] = {
      {R"({"offer":)" + offer + "}", "missing field `identityPersistence`"},
      {R"({"identityPersistence":"a"})", "missing field `offer`"},
      {R"({"offer":)" + offer + R"(,"offer":)" + offer + R"(,"identityPersistence":"a"})", "duplicate field `offer`"},
      {R"({"offer":{"protocol":"p","relayUrl":"u","routeId":"r","oneTimeTicket":"t","expiresAtMs":1.5e12,)"
       R"("desktopStaticKey":"k","desktopFingerprint":"f"},"identityPersistence":"a"})",
       "invalid type"},
      {R"({"offer":{"protocol":"p","relayUrl":"u","routeId":"r","oneTimeTicket":"t","expiresAtMs":9223372036854775808,)"
       R"("desktopStaticKey":"k","desktopFingerprint":"f"},"identityPersistence":"a"})",
       "out of range"},
      {R"([["p","u","r","t",5,"k"],"a"])", "invalid length"},
      {R"({"offer":)" + offer + R"(,"identityPersistence":"a"} {})", "trailing characters"},
      {"", "EOF"},
      {"42", "invalid type"},
  };
  for (const Case& c : refused) {
    auto r = read_pairing_response(bytes(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().display().find(c.contains), std::string::npos) << c.body << " -> " << r.error().display();
    // Each refusal, even that of an empty body, also says where in the text it arose.
    EXPECT_NE(r.error().display().find(" at line "), std::string::npos) << r.error().display();
  }
}

// Both counts take the full unsigned 64-bit range, and 18446744073709551615 is its largest value.
// A signed or floating-point step in between would lose it.
TEST(ProbeReaders, RotationResponseCountsAreUnsigned) {
  auto ok = read_rotation_response(bytes(R"({"devices":[],"fingerprint":"F","invalidatedResumeCredentials":2,"invalidatedTickets":1})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->fingerprint, "F");
  EXPECT_EQ(ok->invalidated_tickets, 1u);
  EXPECT_EQ(ok->invalidated_resume_credentials, 2u);
  // By position the tickets come before the resume credentials, while the object above names them
  // the other way round.
  auto arr = read_rotation_response(bytes(R"(["F",18446744073709551615,0])"));
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->invalidated_tickets, 18446744073709551615u);

  // A negative count is an integer out of range and so an invalid value; a fraction is an invalid
  // type. An array fails with one member too few as well as with one too many.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"fingerprint":"F","invalidatedTickets":-1,"invalidatedResumeCredentials":0})", "invalid value"},
      {R"({"fingerprint":"F","invalidatedTickets":0.5,"invalidatedResumeCredentials":0})", "invalid type"},
      {R"(["F",1])", "invalid length"},
      {R"(["F",1,2,3])", "invalid length 4"},
      {R"({"fingerprint":"F","invalidatedTickets":1})", "missing field `invalidatedResumeCredentials`"},
  };
  for (const auto& [body, contains] : refused) {
    auto r = read_rotation_response(bytes(body));
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().display().find(contains), std::string::npos) << body << " -> " << r.error().display();
  }
}

}  // namespace
}  // namespace dz::probe
