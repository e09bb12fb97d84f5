/*
 * Runs a real HttpServer on loopback with a small router and checks what a client sees: status,
 * headers and body. A fixture test first calls start, with no digest to leave the token check off
 * or with the hash of kToken to turn it on, and then sends its requests. A request meets the
 * origin and host guard, then the token guard, then routing, then the body reader, and the cases
 * pin that order by which refusal wins. The plain tests at the end need no server; they cover the
 * error-to-status tables and the time format.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "api/api_error.h"
#include "api/http_server.h"
#include "api/json_body.h"
#include "api/http_test_client.h"
#include "platform/runtime.h"

namespace dz::api {
namespace {

// Forty times the letter T; the parentheses matter, since braces would build a two-character
// string. Tests give the server only the hash and send this plain text in the header.
const std::string kToken(40, 'T');

// Owns the runtime and the server for one test. The server exists only after start, so a test has
// to call start before it asks for the port.
class RouterTest : public ::testing::Test {
 protected:
  // Without a digest the service answers requests that carry no token; with one, requests outside
  // the exempt paths need the matching token.
  void start(std::optional<Blake3Digest> digest) {
    Router r;
    r.route("GET", "/api/health-probe", [](HttpRequest) -> Task<HttpResponse> { co_return json_response("{\"ok\":true}"); });
    r.route("GET", "/api/devices", [](HttpRequest) -> Task<HttpResponse> { co_return json_response("[]"); });
    // This path has both a GET and a POST route, which lets a DELETE show that the Allow header
    // names every method registered for the path.
    r.route("GET", "/v1/computer-policy/codex-permission",
            [](HttpRequest) -> Task<HttpResponse> { co_return json_response("{}"); });
    // Echoes the mode it parsed, so a 200 also proves which value the reader took from the body.
    r.route("POST", "/v1/computer-policy/codex-permission", [](HttpRequest req) -> Task<HttpResponse> {
      static constexpr json::FieldSpec kFields[] = {{"mode", true}};
      std::function<json::ReadResult<std::string>(json::Reader&)> read =
          [](json::Reader& rd) -> json::ReadResult<std::string> {
        std::string mode;
        json::RecordOptions o;
        // Turns an extra key into a 422 that names it, as the case with "x" expects, instead of
        // letting it pass unnoticed.
        o.unknown = json::UnknownKeys::Refuse;
        // This name ends up in the client's error text: a body that is a bare string is answered
        // with "expected struct SetPolicyRequest".
        o.name = "SetPolicyRequest";
        // Called for a field's value, which it must consume from the reader. The index is ignored
        // because the record has a single field.
        auto seen = json::read_record(rd, kFields, o, [&](std::size_t) -> json::ReadResult<void> {
          auto s = rd.read_string();
          if (!s) return std::move(s).failure();
          mode = *s;
          return {};
        });
        if (!seen) return std::move(seen).failure();
        return mode;
      };
      auto body = read_json_body<std::string>(req, read);
      // The error of a failed body read is itself the HTTP answer, so it is returned unchanged.
      if (!body) co_return std::move(body).error();
      co_return json_response("{\"mode\":\"" + *body + "\"}");
    });
    // Port 0 lets the system pick a free port, so test runs cannot collide on a fixed one; clients
    // ask local_port() for the real number.
    auto bound = HttpServer::bind(runtime_.executor(), *SocketAddress::parse("127.0.0.1:0"),
                                  make_api_service(std::move(r), digest));
    ASSERT_TRUE(bound.ok());
    server_ = *bound;
    // run() carries on in the background on the runtime, so start returns and the test thread is
    // free to make blocking requests.
    boost::asio::co_spawn(runtime_.executor(), server_->run(), boost::asio::detached);
  }
  // Runs before the members are destroyed, so the server is told to stop while its runtime still
  // exists. The pointer is null when start was never called or its bind failed.
  ~RouterTest() override {
    if (server_) {
      server_->begin_shutdown();
      server_->close_all();
    }
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server works on this runtime's executor.
  Runtime runtime_{2};
  std::shared_ptr<HttpServer> server_;
};

// One body serves both refusals of the guard, a present Origin header and a host that is not
// loopback.
constexpr const char* kOriginBody = R"({"error":"browser_origin_rejected","message":"本机服务不接受浏览器跨源请求。","ok":false})";
// A missing token and a wrong one get this same body.
constexpr const char* kTokenBody = R"({"error":"local_api_unauthorized","message":"本机服务访问凭据无效。","ok":false})";

TEST_F(RouterTest, FrameworkAnswers) {
  start(std::nullopt);
  test::HttpClient c(server_->local_port());
  auto ok = c.request("GET", "/api/health-probe");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.header("content-type"), "application/json");
  // No HEAD route is registered; the GET route answers it, with the same Content-Length but no
  // body.
  auto head = c.request("HEAD", "/api/health-probe");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), ok.header("content-length"));
  // Paths are matched exactly, so the trailing slash makes this an unknown path and not the
  // devices route.
  auto missing = c.request("GET", "/api/devices/");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  auto wrong = c.request("POST", "/api/health-probe");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.body, "");
  auto both = c.request("DELETE", "/v1/computer-policy/codex-permission");
  EXPECT_EQ(both.status, 405u);
  EXPECT_NE(both.header("allow").find("GET"), std::string::npos);
  EXPECT_NE(both.header("allow").find("POST"), std::string::npos);
}

TEST_F(RouterTest, JsonBodyRefusals) {
  start(std::nullopt);
  test::HttpClient c(server_->local_port());
  const std::string path = "/v1/computer-policy/codex-permission";
  const std::pair<std::string, std::string> json_type{"content-type", "application/json; charset=utf-8"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string body_start;
  };
  // The rows follow the order of the checks: content type first (415), then JSON syntax (400),
  // then the shape of the value (422). A charset parameter and a "+json" subtype are accepted,
  // while a valid body without a content type is not. A record may also come as an array of its
  // values, so ["full-access"] sets mode.
  const Case cases[] = {
      {{json_type}, R"({"mode":"inherit"})", 200, R"({"mode":"inherit"})"},
      {{{"content-type", "application/problem+json"}}, R"(["full-access"])", 200, R"({"mode":"full-access"})"},
      {{}, R"({"mode":"inherit"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "text/plain"}}, R"({"mode":"inherit"})", 415, "Expected"},
      {{json_type}, "", 400, "Failed to parse the request body as JSON: "},
      {{json_type}, R"({"mode":"inherit"} x)", 400, "Failed to parse the request body as JSON: trailing characters"},
      {{json_type}, R"({"mode":1})", 422, "Failed to deserialize the JSON body into the target type: invalid type"},
      {{json_type}, R"({"mode":"a","mode":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
      {{json_type}, R"({"mode":"a","x":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `x`"},
      {{json_type}, R"("mode")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string, expected struct SetPolicyRequest"},
  };
  for (const Case& k : cases) {
    auto r = c.request("POST", path, k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the messages may go on with further detail.
    EXPECT_EQ(r.body.rfind(k.body_start, 0), 0u) << r.body;
  }
}

TEST_F(RouterTest, GuardOrderAndTokenRules) {
  start(blake3_hash(kToken));
  test::HttpClient c(server_->local_port());
  struct Case {
    const char* comment;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"exempt health probe", "/api/health-probe", {}, 200, R"({"ok":true})"},
      {"exempt with query", "/v1/e2ee/session?x=1", {}, 404, ""},
      {"not exempt: trailing slash", "/api/health-probe/", {}, 401, kTokenBody},
      {"not exempt: case", "/API/health-probe", {}, 401, kTokenBody},
      {"no token", "/api/devices", {}, 401, kTokenBody},
      {"right token", "/api/devices", {{"X-Tavrin-Local-Token", kToken}}, 200, "[]"},
      {"right token, unknown path", "/nope", {{"x-tavrin-local-token", kToken}}, 404, ""},
      {"wrong token, unknown path", "/nope", {{"x-tavrin-local-token", "x"}}, 401, kTokenBody},
      {"token with inner space", "/api/devices", {{"x-tavrin-local-token", kToken.substr(1) + " "  + "T"}}, 401,
       kTokenBody},
      {"token with a non-ASCII byte", "/api/devices", {{"x-tavrin-local-token", kToken + "\xc3\xa9"}}, 401,
       kTokenBody},
      {"origin before token", "/api/devices", {{"origin", "null"}}, 403, kOriginBody},
      {"empty origin on exempt path", "/api/health-probe", {{"origin", ""}}, 403, kOriginBody},
      {"rebound host name", "/api/health-probe", {{"host", "evil.example:8790"}}, 403, kOriginBody},
      {"no host", "/api/health-probe", {{"host", ""}}, 403, kOriginBody},
      {"localhost any case", "/api/health-probe", {{"host", "LocalHost:8790"}}, 200, R"({"ok":true})"},
      {"ipv6 loopback", "/api/health-probe", {{"host", "[::1]:8790"}}, 200, R"({"ok":true})"},
      {"127/8 without port", "/api/health-probe", {{"host", "127.9.8.7"}}, 200, R"({"ok":true})"},
      {"127 prefix of a name", "/api/health-probe", {{"host", "127.0.0.1.evil.example"}}, 403, kOriginBody},
  };
  for (const Case& k : cases) {
    auto r = c.request("GET", k.target, k.headers);
    EXPECT_EQ(r.status, k.status) << k.comment;
    EXPECT_EQ(r.body, k.body) << k.comment;
  }
  // A control byte in a header value never gets through: the HTTP parser
  // refuses the request before the guards see it.
  test::HttpClient raw(server_->local_port());
  // The value is the right token plus a DEL byte. Only success is ruled out, because the status is
  // chosen by the parser and not by this service.
  EXPECT_NE(raw.request("GET", "/api/devices", {{"x-tavrin-local-token", kToken + "\x7f"}}).status, 200u);
}

TEST_F(RouterTest, GuardsAndRoutingAnswerOnTheHead) {
  start(blake3_hash(kToken));
  // Each head announces a body that is never sent, so every answer below
  // comes from the head alone; none of these bodies is read.
  const std::string token = "X-Tavrin-Local-Token: " + kToken + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // Already above the body limit, so a 401, 403, 404 or 405 below also shows that those checks
  // come before the size check, and the 200 shows that the GET route applies no limit.
  const std::string big = "Content-Length: 5000000\r\n";
  struct Case {
    const char* comment;
    std::string head;
    std::string status_line;
  };
  // The second row carries the right token and still gets 403, so the origin guard wins. The last
  // row announces 2097153 bytes, one more than 2 MiB (2097152), and passes each earlier check,
  // leaving the size as the only reason to refuse.
  const Case cases[] = {
      {"browser origin, unknown path", "POST /nope HTTP/1.1\r\nOrigin: null\r\n" + big, "HTTP/1.1 403"},
      {"browser origin, body route", "POST /v1/computer-policy/codex-permission HTTP/1.1\r\nOrigin: x\r\n" + token + json + big,
       "HTTP/1.1 403"},
      {"no token, body route", "POST /v1/computer-policy/codex-permission HTTP/1.1\r\n" + json + big, "HTTP/1.1 401"},
      {"unknown path", "POST /nope HTTP/1.1\r\n" + token + big, "HTTP/1.1 404"},
      {"wrong method", "PUT /api/health-probe HTTP/1.1\r\n" + token + big, "HTTP/1.1 405"},
      {"a GET route takes no body", "GET /api/health-probe HTTP/1.1\r\n" + big, "HTTP/1.1 200"},
      {"a body route over the limit",
       "POST /v1/computer-policy/codex-permission HTTP/1.1\r\n" + token + json + "Content-Length: 2097153\r\n",
       "HTTP/1.1 413"},
  };
  for (const Case& k : cases) {
    // A raw socket is used because the announced length must not match what is sent. Each case
    // needs its own connection, since the server closes it after answering.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->local_port()});
    // Completes the head with a loopback Host, which the host guard requires, and the blank line
    // that ends it.
    boost::asio::write(socket, boost::asio::buffer(k.head + "Host: 127.0.0.1\r\n\r\n"));
    std::string got;
    boost::system::error_code ec;
    // Returns once the answer's head is complete. With the error code passed in, an early close
    // does not throw; the text received so far goes to the checks below.
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
    EXPECT_EQ(got.rfind(k.status_line, 0), 0u) << k.comment << ": " << got.substr(0, 40);
    // The unread body would be taken for the next request: the answer
    // closes the connection.
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << k.comment;
  }
}

// Only the rows listed are checked, so a new category needs its own row here.
TEST(ApiError, EveryCategoryHasItsStatus) {
  const std::pair<ErrorCategory, std::uint16_t> rows[] = {
      {ErrorCategory::Invalid, 400},  {ErrorCategory::Unauthenticated, 401}, {ErrorCategory::Forbidden, 403},
      {ErrorCategory::NotFound, 404}, {ErrorCategory::Conflict, 409},        {ErrorCategory::Unavailable, 503},
      {ErrorCategory::Internal, 500},
  };
  for (const auto& [category, status] : rows) EXPECT_EQ(http_status(category), status);
}

// This is the general table. The live stream answers from its own, where a runtime failure and a
// duplicate session are both 500, not 503 and 400 as here.
TEST(ApiError, TaskErrorTableAndTimes) {
  auto e = task_error_to_api_error(TaskError::runtime("boom"));
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.code, "task_runtime_failed");
  EXPECT_EQ(e.message, "task runtime failed: boom");
  EXPECT_EQ(task_error_to_api_error(TaskError::duplicate_session()).status, 400);
  EXPECT_EQ(task_error_to_api_error(TaskError::not_found()).status, 404);
  EXPECT_EQ(task_error_to_api_error(TaskError::persistence("x")).status, 500);

  // Input is milliseconds since 1970. The fraction drops its trailing zeros, so 500 gives .5, 120
  // gives .12 and a whole second gives none.
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(1), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(format_rfc3339_utc(500), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(format_rfc3339_utc(120), "1970-01-01T00:00:00.12Z");
  // Negative times round down to the earlier second: -1 becomes second -1 plus 999 ms, where
  // truncating toward zero would leave a negative fraction.
  EXPECT_EQ(format_rfc3339_utc(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_utc(253402300799999), "9999-12-31T23:59:59.999Z");
  // One millisecond past year 9999 falls back to the epoch text, and so does one before year 0.
  // That text therefore stands for time 0 and for any value tested outside the range.
  EXPECT_EQ(format_rfc3339_utc(253402300800000), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(-62167219200001), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(-62167219200000), "0000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace dz::api
