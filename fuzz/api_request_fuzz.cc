// Raw bytes as the local API receives them: Beast's request parser under
// the server's limits, then the guards' header checks and the strict body
// readers of the task and policy routes. Any input must end in a parse
// refusal, one of the body refusals (415, 400, 422) or a record, never a
// crash; a record that was read must write back and read again unchanged.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/computer_policy.h"
#include "api/http_server.h"
#include "api/http_types.h"
#include "api/json_body.h"
#include "api/parser_feed.h"
#include "api/router.h"
#include "api/task_api.h"

namespace {

namespace http = boost::beast::http;
using namespace dz;

void check_refusal(const api::HttpResponse& r) {
  if (r.status != 415 && r.status != 400 && r.status != 422) std::abort();
}

void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

std::string write_start(const api::StartTaskRequest& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cwd");
  w.string(s.cwd);
  w.key("mode");
  write_optional(w, s.mode);
  w.key("provider");
  w.string(wire_name(s.provider));
  w.key("sessionName");
  write_optional(w, s.session_name);
  w.key("resumeCommand");
  write_optional(w, s.resume_command);
  w.key("openOnStart");
  w.boolean(s.open_on_start);
  w.end_object();
  return out;
}

std::string write_control(const api::TaskControlRequest& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("taskId");
  write_optional(w, c.task_id);
  w.key("session");
  write_optional(w, c.session);
  w.end_object();
  return out;
}

api::HttpRequest request_of(const http::request_header<>& req) {
  api::HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.version = req.version();
  for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return request;
}

template <class T>
void round_trip(const api::HttpRequest& request, json::ReadResult<T> (*read)(json::Reader&),
                std::string (*write)(const T&)) {
  auto body = api::read_json_body<T>(request, read);
  if (!body) {
    check_refusal(body.error());
    return;
  }
  std::string once = write(*body);
  auto again = json::parse_document<T>(once, read);
  if (!again || write(*again) != once) std::abort();
}

// The client's bytes as they arrive: in pieces whose cut points follow from
// the input's length, so every input replays exactly. A read takes what
// has arrived of the current piece, up to its size.
class Wire {
 public:
  explicit Wire(std::string_view input)
      : input_(input), piece_(input.size() % 3 == 0 ? input.size() : 1 + input.size() % 61) {}
  bool at_end() const { return offset_ == input_.size(); }
  void read_some(std::string& buffer, std::size_t max) {
    std::size_t piece_left = piece_ - offset_ % piece_;
    std::size_t n = std::min({max, piece_left, input_.size() - offset_});
    buffer.append(input_.substr(offset_, n));
    offset_ += n;
  }

 private:
  std::string_view input_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// The server's feed_parser (api/http_server.cc), step for step: parse when
// ParserFeed allows, read otherwise, put_eof at the end of the stream only
// after some bytes. The parser sees a copy of exactly the buffered bytes, so
// a read past them is caught. True when `done(parser)`.
template <class Parser, class Done>
bool feed_parser(Parser& parser, std::string& buffer, Wire& wire, Done done, std::size_t read_size,
                 std::size_t max_unparsed) {
  api::ParserFeed feed;
  boost::beast::error_code ec;
  for (;;) {
    while (!feed.ready(buffer.size())) {
      if (wire.at_end()) {
        if (!parser.got_some()) return false;
        ec = {};
        parser.put_eof(ec);
        return !ec && done(parser);
      }
      wire.read_some(buffer, read_size);
    }
    std::unique_ptr<char[]> exact(new char[buffer.size()]);
    std::copy(buffer.begin(), buffer.end(), exact.get());
    ec = {};
    buffer.erase(0, parser.put(boost::asio::buffer(exact.get(), buffer.size()), ec));
    if (done(parser)) return true;
    if (ec && ec != http::error::need_more) return false;
    if (ec && buffer.size() >= max_unparsed) return false;
    feed.parsed(ec == http::error::need_more, buffer.size());
  }
}

void check_request(const api::HttpRequest& request) {
  // The guards' header checks.
  if (auto host = request.header("host")) (void)api::is_loopback_host(*host);
  if (auto type = request.header("content-type")) (void)api::is_json_content_type(*type);
  if (request.path().size() + request.query().size() > request.target.size()) std::abort();

  round_trip<api::StartTaskRequest>(request, api::read_start_task_request, write_start);
  round_trip<api::TaskControlRequest>(request, api::read_task_control_request, write_control);
  auto mode = api::read_json_body<CodexPermissionMode>(request, api::read_set_policy_request);
  if (!mode) check_refusal(mode.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const api::HttpServerOptions opt;
  Wire wire(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string buffer;
  // Requests on one connection, read as the server reads them (every route
  // is taken to read its body, so the body readers see every body).
  for (;;) {
    if (buffer.empty()) {
      if (wire.at_end()) return 0;
      wire.read_some(buffer, api::ParserFeed::kHeadRead);
    }
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    head_parser.body_limit(boost::none);
    if (!feed_parser(
            head_parser, buffer, wire, [](const auto& p) { return p.is_header_done(); }, api::ParserFeed::kHeadRead,
            opt.header_limit)) {
      return 0;
    }
    const auto length = head_parser.content_length();
    api::HttpRequest request;
    bool keep_alive = head_parser.get().keep_alive();
    if (head_parser.chunked() || (length && *length > 0)) {
      if (length && *length > opt.body_limit) return 0;
      http::request_parser<http::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(opt.body_limit);
      body_parser.eager(true);
      if (!feed_parser(
              body_parser, buffer, wire, [](const auto& p) { return p.is_done(); }, api::ParserFeed::kBodyRead,
              opt.header_limit)) {
        return 0;
      }
      request = request_of(body_parser.get().base());
      request.body = body_parser.get().body();
    } else {
      request = request_of(head_parser.get().base());
    }
    check_request(request);
    if (!keep_alive) return 0;
  }
}
