// Raw bytes as the local API receives them: Beast's request parser under
// the server's limits, then the guards' header checks and the strict body
// readers of the task and policy routes. Any input must end in a parse
// refusal, one of the body refusals (415, 400, 422) or a record, never a
// crash; a record that was read must write back and read again unchanged.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <algorithm>

#include "api/computer_policy.h"
#include "api/http_types.h"
#include "api/json_body.h"
#include "api/router.h"
#include "api/task_api.h"

namespace {

namespace http = boost::beast::http;
using namespace dz;

// The server's parser limits (api/http_server.h).
constexpr std::size_t kBodyLimit = 2'097'152;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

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

// Feeds the parser as Beast's read does on the server: bytes arrive in
// pieces and pile up in the read buffer; the parser sees the buffer only
// once bytes have arrived, and after "need more" it is called again only
// with new bytes added. At the end of the stream it gets put_eof only when
// it has seen some bytes (otherwise the read ends with end_of_stream).
// True when a whole request was read.
bool read_like_the_server(http::request_parser<http::string_body>& parser, std::string_view input) {
  // Cut points follow from the input's length so every input replays exactly.
  const std::size_t piece = input.size() % 3 == 0 ? input.size() : 1 + input.size() % 61;
  std::string buffer;
  std::size_t offset = 0;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    // One read_some: parse what is buffered, reading more while the parser
    // needs more.
    bool need_read = buffer.empty();
    for (;;) {
      if (!need_read) {
        std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (ec != http::error::need_more) break;
      }
      need_read = false;
      if (offset == input.size()) {
        if (!parser.got_some()) return false;
        ec = {};
        parser.put_eof(ec);
        return !ec && parser.is_done();
      }
      std::size_t n = std::min(piece, input.size() - offset);
      buffer.append(input.substr(offset, n));
      offset += n;
    }
    if (ec) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  // http::async_read sets eager itself.
  parser.eager(true);
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  if (!read_like_the_server(parser, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const auto& req = parser.get();
  api::HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.version = req.version();
  for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  request.body = req.body();

  // The guards' header checks.
  if (auto host = request.header("host")) (void)api::is_loopback_host(*host);
  if (auto type = request.header("content-type")) (void)api::is_json_content_type(*type);
  if (request.path().size() + request.query().size() > request.target.size()) std::abort();

  round_trip<api::StartTaskRequest>(request, api::read_start_task_request, write_start);
  round_trip<api::TaskControlRequest>(request, api::read_task_control_request, write_control);
  auto mode = api::read_json_body<CodexPermissionMode>(request, api::read_set_policy_request);
  if (!mode) check_refusal(mode.error());
  return 0;
}
