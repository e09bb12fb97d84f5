// JSON bodies are read in one strict pass, without a document tree: what a
// read allocates is counted by replacing the global allocation functions in
// this binary. The refusal texts are those of a syntax check that comes
// first, wherever in the body the fault lies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "api/json_body.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_bytes += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace dz::api {
namespace {

// {"mode": string}, unknown keys passed over, the array form allowed.
json::ReadResult<std::string> read_mode(json::Reader& r) {
  static constexpr json::FieldSpec kFields[] = {{"mode", true}};
  std::string mode;
  json::RecordOptions o;
  o.name = "ModeRequest";
  auto seen = json::read_record(r, kFields, o, [&](std::size_t) -> json::ReadResult<void> {
    auto s = r.read_string();
    if (!s) return std::move(s).failure();
    mode = std::move(*s);
    return {};
  });
  if (!seen) return std::move(seen).failure();
  return mode;
}

// The refusal as a syntax check of the whole body, as a document tree,
// followed by the record read would give it.
std::string checked_first(const std::string& body) {
  json::Reader syntax(body);
  auto tree = syntax.read_value();
  auto end = tree ? syntax.finish() : json::ReadResult<void>(fail(tree.error()));
  if (!end) return "Failed to parse the request body as JSON: " + end.error().display();
  json::Reader r(body);
  auto v = read_mode(r);
  return v ? "" : "Failed to deserialize the JSON body into the target type: " + v.error().display();
}

HttpRequest json_request(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.target = "/";
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// 2 MiB of `[],[],[],...` inside `open` ... `close`.
std::string many_empty_arrays(const std::string& open, const std::string& close) {
  std::string body = open;
  while (body.size() + close.size() + 3 < 2'097'152) body += "[],";
  body += "[]" + close;
  return body;
}

TEST(JsonBodyMemory, ABodyIsReadWithoutATree) {
  struct Case {
    const char* comment;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"a record's field of the wrong shape", many_empty_arrays("[", "]"), 422},
      {"a large unknown member passed over", many_empty_arrays(R"({"mode":"a","x":[)", "]}"), 200},
      {"a syntax fault at the end", many_empty_arrays(R"({"mode":"a","x":[)", "]"), 400},
  };
  for (const Case& c : cases) {
    HttpRequest request = json_request(c.body);
    std::function<json::ReadResult<std::string>(json::Reader&)> read = read_mode;
    g_bytes = 0;
    g_counting = true;
    auto got = read_json_body<std::string>(request, read);
    g_counting = false;
    EXPECT_EQ(got ? 200u : got.error().status, c.status) << c.comment;
    // A tree of these arrays costs tens of megabytes; one pass costs the
    // answer and a few small values.
    EXPECT_LT(g_bytes.load(), 64u * 1024) << c.comment;
  }
}

TEST(JsonBodyMemory, SyntaxFaultsWinWhereverTheyLie) {
  std::string deep = R"({"mode":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {R"({"mode":1,)", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 11"},
      {R"({"mode":tru})", 400, "Failed to parse the request body as JSON: expected ident at line 1 column 9"},
      {R"({"mode":"a","x":"\ud800"})", 400,
       "Failed to parse the request body as JSON: unexpected end of hex escape at line 1 column 24"},
      {"{\"mode\":\"a\",\"x\":\"\xff\"}", 400,
       "Failed to parse the request body as JSON: invalid unicode code point at line 1 column 18"},
      {deep, 400, "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 144"},
      {R"({"mode":"a","x":[1,]})", 400, "Failed to parse the request body as JSON: trailing comma at line 1 column 20"},
      {R"({"mode":"a"} [)", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 14"},
      {R"({"mode":1})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: number, expected a string at line "
       "1 column 9"},
      {R"({"x":{"y":[1,{"z":null}]}})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `mode` at line 1 column 27"},
  };
  std::function<json::ReadResult<std::string>(json::Reader&)> read = read_mode;
  for (const Case& c : cases) {
    auto got = read_json_body<std::string>(json_request(c.body), read);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().status, c.status) << c.body;
    EXPECT_EQ(got.error().body, c.text) << c.body;
    EXPECT_EQ(got.error().body, checked_first(c.body)) << c.body;
  }
}

}  // namespace
}  // namespace dz::api
