// A scriptable stand-in for the task bridge, driven by the client tests.
//
// FAKE_BRIDGE_MODE picks how it treats the connection check:
//   (empty)                     pong and capabilities as a good bridge does
//   ping-answers-capabilities   the wrong kind for ping
//   capabilities-answers-pong   the wrong kind for capabilities
//   refuse-ping                 ping refused with an error record
//   mute                        never answers anything
//   providers:a,b,...           capabilities lists these provider names
//   bad-ping:N                  the N-th ping (counting from 1) gets capabilities
//
// has_session's session name is an instruction for its own reply (see
// answer_instruction: blank, junk, oversized and exact-size lines, refusals,
// wrong protocols, held and late replies, pauses in reading, exit); send_text answers with the request line's length in
// `session`; detach answers with the number of request lines read so far.
//
// A request line that does not read as a request (a corrupted or
// interleaved line) makes the fake print a non-protocol line, which stops
// the client's reader: tests see it as failed requests.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_protocol.h"
#include "wsl_bridge/bridge_reply.h"

namespace {

using namespace dz::wsl_bridge;
using Clock = std::chrono::steady_clock;

struct Scheduled {
  Clock::time_point at;
  std::string bytes;
};

struct Fake {
  std::string mode;
  std::vector<Scheduled> outbox;
  Clock::time_point paused_until{};
  std::size_t lines_read = 0;
  std::size_t pings = 0;
  // A "swap-a" reply waits here until "swap-b" arrives.
  std::string held_swap_a;

  void emit(std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    outbox.push_back({Clock::now() + delay, std::move(bytes)});
  }

  static std::string reply_line(const std::string& id, const BridgePayload& payload) {
    BridgeResponse r{std::string(kBridgeProtocol), id, true, payload, std::nullopt};
    std::string out;
    write_bridge_response_json(r, out);
    return out + "\n";
  }

  static std::string refusal_line(const std::string& id, std::string code, std::string message) {
    BridgeResponse r{std::string(kBridgeProtocol), id, false, std::nullopt,
                     BridgeFailure{std::move(code), std::move(message), false}};
    std::string out;
    write_bridge_response_json(r, out);
    return out + "\n";
  }

  static BridgePayload state(std::string session) {
    return payload::SessionState{std::move(session), true, false, false};
  }

  // A session_state reply whose line (without its line feed) is `size` bytes.
  static std::string sized_line(const std::string& id, std::size_t size) {
    std::size_t base = reply_line(id, state("")).size() - 1;
    return reply_line(id, state(std::string(size - base, 'x')));
  }

  void answer_instruction(const std::string& id, const std::string& what) {
    auto starts = [&](std::string_view prefix) { return what.rfind(prefix, 0) == 0; };
    if (what == "blank") return emit("\n");
    if (what == "spaces") return emit("   \n");
    if (what == "junk") return emit("hello from the bridge\n");
    if (what == "non-utf8") {
      std::string line = reply_line(id, state("bad\xff"));
      return emit(line);
    }
    if (what == "exact-max") return emit(sized_line(id, kBridgeMaxLineBytes));
    if (what == "oversized") return emit(sized_line(id, kBridgeMaxLineBytes + 1));
    if (what == "crlf") {
      std::string line = reply_line(id, state("crlf"));
      line.insert(line.size() - 1, "\r");
      return emit(line);
    }
    if (what == "wrong-kind") return emit(reply_line(id, payload::Pong{"fake"}));
    if (what == "refuse-bare") {
      return emit(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id + R"(","ok":false})" "\n");
    }
    if (what == "refuse") return emit(refusal_line(id, "session_missing", "no such session"));
    if (what == "ok-both") {
      return emit(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id +
                  R"(","ok":true,"payload":{"type":"pong","data":{"version":"v"}},)"
                  R"("error":{"code":"c","message":"m","retryable":false}})" "\n");
    }
    if (what == "ok-empty") {
      return emit(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id + R"(","ok":true,"payload":null})" "\n");
    }
    if (what == "protocol-byte" || what == "protocol-case") {
      std::string proto = what == "protocol-byte" ? "tavrin-wsl-bridge/2" : "TAVRIN-WSL-BRIDGE/1";
      return emit(R"({"protocol":")" + proto + R"(","id":")" + id +
                  R"(","ok":true,"payload":{"type":"pong","data":{"version":"v"}}})" "\n");
    }
    if (what == "stranger-first") {
      emit(reply_line("00000000-0000-4000-8000-000000000000", state("stranger")));
      return emit(reply_line(id, state(what)));
    }
    if (what == "silent") return;
    if (what == "exit") std::_Exit(0);
    if (what == "pid") return emit(reply_line(id, state(std::to_string(::getpid()))));
    if (starts("late:")) {
      return emit(reply_line(id, state(what)), std::chrono::milliseconds(std::atoi(what.c_str() + 5)));
    }
    if (starts("pause:")) {
      emit(reply_line(id, state(what)));
      paused_until = Clock::now() + std::chrono::milliseconds(std::atoi(what.c_str() + 6));
      return;
    }
    if (what == "swap-a") {
      held_swap_a = reply_line(id, state(what));
      return;
    }
    if (what == "flush-held") {
      emit(std::exchange(held_swap_a, {}));
      return emit(reply_line(id, state(what)));
    }
    if (what == "swap-b") {
      emit(reply_line(id, state(what)));
      return emit(std::exchange(held_swap_a, {}));
    }
    emit(reply_line(id, state(what)));
  }

  void capabilities(const std::string& id) {
    std::string providers = "\"codex\",\"claude\",\"kimi\",\"qwen\"";
    if (mode.rfind("providers:", 0) == 0) {
      providers.clear();
      std::string list = mode.substr(10);
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (!providers.empty()) providers += ",";
        providers += "\"" + list.substr(start, comma - start) + "\"";
        start = comma + 1;
      }
    }
    emit(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id +
         R"(","ok":true,"payload":{"type":"capabilities","data":{"tmux_version":"tmux 3.3a","providers":[)" +
         providers + R"(],"max_input_bytes":65536}}})" "\n");
  }

  void handle(std::string_view line) {
    ++lines_read;
    auto request = read_bridge_request(line);
    if (!request) {
      std::fprintf(stderr, "fake bridge: unreadable request line (%zu bytes)\n", line.size());
      return emit("FAKE BRIDGE GOT A CORRUPT REQUEST LINE\n");
    }
    if (mode == "mute") return;
    const std::string& id = request->id;
    const BridgeCommand& c = request->command;
    if (std::holds_alternative<command::Ping>(c)) {
      ++pings;
      bool wrong = mode == "ping-answers-capabilities" ||
                   (mode.rfind("bad-ping:", 0) == 0 && pings == std::stoul(mode.substr(9)));
      if (wrong) return capabilities(id);
      if (mode == "refuse-ping") return emit(refusal_line(id, "not_ready", "bridge is warming up"));
      return emit(reply_line(id, payload::Pong{"fake-bridge"}));
    }
    if (std::holds_alternative<command::Capabilities>(c)) {
      if (mode == "capabilities-answers-pong") return emit(reply_line(id, payload::Pong{"fake-bridge"}));
      return capabilities(id);
    }
    if (const auto* has = std::get_if<command::HasSession>(&c)) return answer_instruction(id, has->session);
    if (std::holds_alternative<command::SendText>(c)) {
      return emit(reply_line(id, payload::InputAccepted{std::to_string(line.size()), false}));
    }
    if (const auto* d = std::get_if<command::Detach>(&c)) {
      return emit(reply_line(id, payload::Detached{d->session, lines_read}));
    }
    emit(refusal_line(id, "unsupported", "the fake bridge does not do this"));
  }

  void flush_due() {
    auto now = Clock::now();
    // Due replies leave in time order; equal times keep their order.
    std::stable_sort(outbox.begin(), outbox.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    while (!outbox.empty() && outbox.front().at <= now) {
      const std::string& bytes = outbox.front().bytes;
      std::size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::write(1, bytes.data() + off, bytes.size() - off);
        if (n <= 0) std::_Exit(0);  // the client has gone
        off += static_cast<std::size_t>(n);
      }
      outbox.erase(outbox.begin());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "serve-stdio") != 0) {
    std::fprintf(stderr, "usage: fake_bridge serve-stdio\n");
    return 2;
  }
  Fake fake;
  if (const char* m = std::getenv("FAKE_BRIDGE_MODE")) fake.mode = m;
  std::string input;
  bool input_open = true;
  char chunk[65536];
  for (;;) {
    // Requests already read are handled unless a pause holds them back.
    std::size_t start = 0;
    for (std::size_t lf; fake.paused_until <= Clock::now() && (lf = input.find('\n', start)) != std::string::npos;
         start = lf + 1) {
      fake.handle(std::string_view(input).substr(start, lf - start));
    }
    input.erase(0, start);
    fake.flush_due();
    if (!input_open && fake.outbox.empty()) return 0;

    auto now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    if (!fake.outbox.empty()) wake = fake.outbox.front().at;
    bool paused = fake.paused_until > now;
    if (paused) wake = std::min(wake, fake.paused_until);
    int timeout_ms = -1;
    if (wake != Clock::time_point::max()) {
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
    }
    if (paused || !input_open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeout_ms, 1)));
      continue;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) continue;
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    input.append(chunk, static_cast<std::size_t>(n));
  }
}
