#include "platform/use_tuple.h"
#include "wsl_bridge/bridge_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/runtime.h"
#include "test_support/test_support.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::wsl_bridge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Client = std::shared_ptr<BridgeClient>;
using Reply = Result<BridgePayload, BridgeError>;

// The fake bridge is built next to this test binary.
std::string fake_bridge_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_bridge").string();
}

BridgeLaunchSpec fake_spec(std::string mode = {}, std::chrono::nanoseconds timeout = 8s) {
  BridgeLaunchSpec spec = direct_bridge_command(fake_bridge_path());
  spec.envs = {{"FAKE_BRIDGE_MODE", std::move(mode)}};
  spec.request_timeout = timeout;
  return spec;
}

// One worker: the cases race requests against each other and against
// timers (`&&`, `||`, the client's own time-outs), and Asio's parallel group
// is only safe on a serial executor (see platform/runtime.h).
template <class T>
T run(std::function<Task<T>()> body) {
  Runtime rt(1);
  std::optional<T> out;
  rt.block_on([&]() -> Task<void> { out.emplace(co_await body()); }());
  return std::move(*out);
}

Task<Client> connect_or_null(BridgeLaunchSpec spec) {
  auto c = co_await connect_bridge_client(std::move(spec));
  if (!c) {
    ADD_FAILURE() << "connect: " << c.error().debug();
    co_return nullptr;
  }
  co_return *c;
}

// GCC 12 corrupts an aggregate temporary holding a std::string when it is
// created inside a co_await expression (the string is copied bytewise and
// later freed at a stale address), so commands are built into named values
// before they are awaited on.
Task<Reply> send(Client c, BridgeCommand command) {
  auto reply = co_await send_bridge_request(std::move(c), std::move(command));
  co_return reply;
}

Task<Reply> instruct(Client c, std::string instruction) {
  BridgeCommand command = command::HasSession{std::move(instruction)};
  auto reply = co_await send_bridge_request(std::move(c), std::move(command));
  co_return reply;
}

// "ok:<kind>[:<session>]" or the error's debug form, for compact expectations.
std::string describe(const Reply& r) {
  if (!r) return r.error().debug();
  std::string out = "ok:" + std::string(payload_name(*r));
  if (const auto* s = std::get_if<payload::SessionState>(&*r)) out += ":" + s->session;
  return out;
}

// Captures the bridge client's warnings (hidden by the default filter) in a
// file for the duration of a test.
class WarningCapture {
 public:
  WarningCapture() : path_(dir_.path() / "log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log::install(*log::parse_filter("tavrin_wsl_bridge_client=warn"), fd_);
  }
  ~WarningCapture() {
    log::install(log::filter_from_env_value(std::nullopt), 1);
    ::close(fd_);
  }
  std::string text() const { return test::read_file(path_); }

 private:
  test::ScopedTempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(BridgeLaunchTest, WslLaunchSpecKeepsTheWindowsCommandLine) {
  auto with_distro = wsl_bridge_launch_spec("Ubuntu-22.04", "/opt/tavrin/tavrin-wsl-bridge");
  ASSERT_TRUE(with_distro.ok());
  EXPECT_EQ(with_distro->program, "wsl.exe");
  EXPECT_EQ(with_distro->args, (std::vector<std::string>{"-d", "Ubuntu-22.04", "--exec",
                                                         "/opt/tavrin/tavrin-wsl-bridge", "serve-stdio"}));
  EXPECT_TRUE(with_distro->envs.empty());
  EXPECT_EQ(with_distro->request_timeout, 8s);
  auto without = wsl_bridge_launch_spec(std::nullopt, "/b");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->args, (std::vector<std::string>{"--exec", "/b", "serve-stdio"}));

  auto direct = direct_bridge_command("target/debug/tavrin-wsl-bridge");
  EXPECT_EQ(direct.program, "target/debug/tavrin-wsl-bridge");
  EXPECT_EQ(direct.args, (std::vector<std::string>{"serve-stdio"}));
  EXPECT_TRUE(direct.envs.empty());
  EXPECT_EQ(direct.request_timeout, 8s);
}

TEST(BridgeLaunchTest, WslLaunchSpecRefusesBadNamesAndPaths) {
  struct Case {
    std::optional<std::string> distro;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"Debian", "/b", true},
      {"a-b.c_d", "/b", true},
      {std::string(80, 'd'), "/b", true},    // longest name
      {std::string(81, 'd'), "/b", false},   // one byte more
      {"-Debian", "/b", false},              // must start with a letter or digit
      {"Deb ian", "/b", false},              // no blanks
      {"", "/b", false},                     // an empty name is not an absent one
      {std::nullopt, "/" + std::string(4095, 'p'), true},   // 4,096 bytes
      {std::nullopt, "/" + std::string(4096, 'p'), false},  // 4,097 bytes
      {std::nullopt, "relative/b", false},
      {std::nullopt, "", false},
      {std::nullopt, "/b\nserve", false},
      {std::nullopt, "/b\rx", false},
      {std::nullopt, std::string("/b\0x", 4), false},
      {std::nullopt, "/any bytes; $(even) \xff", true},  // every other byte is allowed
  };
  for (const Case& c : cases) {
    auto spec = wsl_bridge_launch_spec(c.distro ? std::optional<std::string_view>(*c.distro) : std::nullopt, c.path);
    EXPECT_EQ(spec.ok(), c.ok) << (c.distro ? *c.distro : "(none)") << " " << c.path.substr(0, 40);
    if (!spec.ok()) {
      EXPECT_EQ(spec.error(), BridgeError::invalid_configuration());
    }
  }
}

TEST(BridgeErrorTest, DisplayAndDebugForms) {
  struct Case {
    BridgeError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {BridgeError::invalid_configuration(), "invalid task bridge configuration", "InvalidConfiguration"},
      {BridgeError::spawn(), "could not start the task bridge", "Spawn"},
      {BridgeError::closed(), "the task bridge closed unexpectedly", "Closed"},
      {BridgeError::timeout(), "the task bridge request timed out", "Timeout"},
      {BridgeError::invalid_response(), "the task bridge returned an invalid response", "InvalidResponse"},
      {BridgeError::rejected("not_running: session \"x\" is gone"),
       "the task bridge rejected the request: not_running: session \"x\" is gone",
       R"(Rejected("not_running: session \"x\" is gone"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt_bridge_error(c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(BridgeLaunchTest, WslCommandLinesRunTheirExecTail) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    HostCommandLine want;
  };
  const Case cases[] = {
      {"wsl.exe", {"--exec", "/opt/b", "serve-stdio"}, {"/opt/b", {"serve-stdio"}}},
      {"wsl.exe", {"-d", "Debian", "--exec", "/opt/b", "serve-stdio"}, {"/opt/b", {"serve-stdio"}}},
      // the tail keeps later "--exec" words as arguments
      {"WSL.EXE", {"--exec", "tmux", "--exec"}, {"tmux", {"--exec"}}},
      {"C:\\Windows\\System32\\wsl.exe", {"--exec", "bash"}, {"bash", {}}},
      // other programs are left alone
      {"cat", {"--exec", "x"}, {"cat", {"--exec", "x"}}},
      {"notwsl.exe", {"--exec", "x"}, {"notwsl.exe", {"--exec", "x"}}},
  };
  for (const Case& c : cases) {
    auto got = host_command_line(c.program, c.args);
    ASSERT_TRUE(got.ok()) << c.program;
    EXPECT_EQ(*got, c.want) << c.program;
  }
  EXPECT_FALSE(host_command_line("wsl.exe", {"-d", "D", "--exec"}).ok());
}

TEST(BridgeClientTest, ConnectChecksPingAndCapabilities) {
  struct Case {
    BridgeLaunchSpec spec;
    std::string want;  // "connected" or the error's debug form
  };
  BridgeLaunchSpec empty_program = fake_spec();
  empty_program.program.clear();
  BridgeLaunchSpec no_timeout = fake_spec("", 0ns);
  BridgeLaunchSpec through_wsl = *wsl_bridge_launch_spec("Debian", fake_bridge_path());
  through_wsl.envs = {{"FAKE_BRIDGE_MODE", ""}};
  const Case cases[] = {
      {fake_spec(), "connected"},
      // the Windows form runs its --exec tail on this host
      {through_wsl, "connected"},
      {fake_spec("ping-answers-capabilities"), "InvalidResponse"},
      {fake_spec("capabilities-answers-pong"), "InvalidResponse"},
      {fake_spec("refuse-ping"), R"(Rejected("not_ready: bridge is warming up"))"},
      {fake_spec("mute", 200ms), "Timeout"},
      // a provider outside the four makes the capabilities line unreadable
      {fake_spec("providers:codex,cursor"), "Closed"},
      {direct_bridge_command("/nonexistent/tavrin-wsl-bridge"), "Spawn"},
      {empty_program, "InvalidConfiguration"},
      {no_timeout, "InvalidConfiguration"},
  };
  for (const Case& c : cases) {
    std::string got = run<std::string>([&]() -> Task<std::string> {
      auto client = co_await connect_bridge_client(c.spec);
      co_return client ? std::string("connected") : client.error().debug();
    });
    EXPECT_EQ(got, c.want) << c.spec.program << " " << (c.spec.envs.empty() ? "" : c.spec.envs[0].second);
  }
}

TEST(BridgeClientTest, RepliesAreCheckedAgainstTheirRequest) {
  struct Case {
    const char* instruction;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "ok:session_state:plain"},
      {"crlf", "ok:session_state:crlf"},
      // the client hands any kind back; fitting it to the command is the caller's job
      {"wrong-kind", "ok:pong"},
      {"refuse", R"(Rejected("session_missing: no such session"))"},
      {"refuse-bare", R"(Rejected("bridge_rejected: bridge rejected the request"))"},
      {"ok-both", "ok:pong"},
      {"ok-empty", "InvalidResponse"},
      {"protocol-byte", "InvalidResponse"},
      {"protocol-case", "InvalidResponse"},
      // a reply for an id nobody waits for is dropped and reading goes on
      {"stranger-first", "ok:session_state:stranger-first"},
      {"exact-max", "ok:session_state"},
  };
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    Client c = co_await connect_or_null(fake_spec());
    if (!c) co_return out;
    for (const Case& k : cases) {
      Reply r = co_await instruct(c, k.instruction);
      std::string d = describe(r);
      // The session of the exact-size line is a mebibyte of padding.
      if (d.rfind("ok:session_state:x", 0) == 0) d = "ok:session_state";
      out.push_back(d);
    }
    // The reader is still going after all of them.
    out.push_back(describe(co_await send(c, command::Ping{})));
    co_return out;
  });
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].instruction;
  EXPECT_EQ(got.back(), "ok:pong");
}

TEST(BridgeClientTest, ReaderStopsForGoodAtABadLine) {
  using namespace asio::experimental::awaitable_operators;
  EXPECT_FALSE(log::filter_from_env_value(std::nullopt).enabled(log::Level::Warn, log::kBridgeClient))
      << "the bridge client's warnings are hidden by default";
  const std::string non_protocol = "task bridge emitted non-protocol output on stdout";
  const std::string invalid = "task bridge emitted an invalid or oversized response";
  // One bridge per bad line, all at once: each case waits out a time-out.
  auto one = [](std::string instruction) -> Task<std::string> {
    Client client = co_await connect_or_null(fake_spec("", 2s));
    if (!client) co_return "no bridge";
    std::string first = describe(co_await instruct(client, instruction));
    // The process lives on, but nothing is read any more.
    BridgeCommand ping = command::Ping{};
    std::string second = describe(co_await send(client, std::move(ping)));
    co_return first + "," + second;
  };
  WarningCapture warnings;
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    auto [blank, spaces, junk, non_utf8, oversized] =
        co_await (one("blank") && one("spaces") && one("junk") && one("non-utf8") && one("oversized"));
    co_return std::vector<std::string>{blank, spaces, junk, non_utf8, oversized};
  });
  EXPECT_EQ(got, std::vector<std::string>(5, "Closed,Timeout"));
  std::string logged = warnings.text();
  auto count = [&](const std::string& message) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = logged.find(" WARN " + message, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count(non_protocol), 3u) << logged;  // blank, spaces, junk
  EXPECT_EQ(count(invalid), 2u) << logged;       // non-UTF-8, oversized
}

TEST(BridgeClientTest, RequestLineLimitIsExact) {
  // A send_text whose request JSON is exactly `size` bytes (the id is always
  // 36 characters).
  auto sized_text = [](std::size_t size) {
    std::string probe;
    write_bridge_request_json(new_bridge_request(command::SendText{"s", "", false, false, 0}), probe);
    return command::SendText{"s", std::string(size - probe.size(), 'a'), false, false, 0};
  };
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    Client c = co_await connect_or_null(fake_spec());
    if (!c) co_return out;
    // The fake answers send_text with the length of the line it read.
    BridgeCommand at_limit_text = sized_text(kBridgeMaxLineBytes);
    BridgeCommand over_limit_text = sized_text(kBridgeMaxLineBytes + 1);
    Reply at_limit = co_await send(c, std::move(at_limit_text));
    out.push_back(at_limit ? std::get<payload::InputAccepted>(*at_limit).session : at_limit.error().debug());
    out.push_back(describe(co_await send(c, std::move(over_limit_text))));
    // detach reports how many lines reached the fake: ping, capabilities and
    // the first send_text, then this one; the refused request never left.
    BridgeCommand count = command::Detach{"s"};
    Reply counted = co_await send(c, std::move(count));
    out.push_back(counted ? std::to_string(std::get<payload::Detached>(*counted).clients) : "?");
    out.push_back(std::to_string(pending_bridge_requests(*c)));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1048576", "InvalidConfiguration", "4", "0"}));
}

TEST(BridgeClientTest, ConcurrentRequestsGetTheirOwnRepliesInAnyOrder) {
  using namespace asio::experimental::awaitable_operators;
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    Client c = co_await connect_or_null(fake_spec("", 5s));
    if (!c) co_return std::vector<std::string>{};
    // The fake holds swap-a until swap-b has arrived, then answers b first.
    auto [a, b] = co_await (instruct(c, "swap-a") && instruct(c, "swap-b"));
    co_return std::vector<std::string>{describe(a), describe(b)};
  });
  EXPECT_EQ(got, (std::vector<std::string>{"ok:session_state:swap-a", "ok:session_state:swap-b"}));
}

TEST(BridgeClientTest, TimedOutRequestIgnoresItsLateReply) {
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    Client c = co_await connect_or_null(fake_spec("", 1s));
    if (!c) co_return out;
    // The fake holds swap-a's reply; flush-held sends it, late, right
    // before its own reply.
    out.push_back(describe(co_await instruct(c, "swap-a")));
    out.push_back(std::to_string(pending_bridge_requests(*c)));
    out.push_back(describe(co_await instruct(c, "flush-held")));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"Timeout", "0", "ok:session_state:flush-held"}));
}

TEST(BridgeClientTest, AbandonedRequestsLeaveNoTrace) {
  using namespace asio::experimental::awaitable_operators;
  auto abandon_after = [](Client c, BridgeCommand command, std::chrono::milliseconds after) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    co_await (send_bridge_request(std::move(c), std::move(command)) ||
              t.async_wait(use_tuple));
  };
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    Client c = co_await connect_or_null(fake_spec("", 5s));
    if (!c) co_return out;
    // Abandoned while waiting for its reply.
    BridgeCommand silent = command::HasSession{"silent"};
    co_await abandon_after(c, std::move(silent), 50ms);
    out.push_back(std::to_string(pending_bridge_requests(*c)));
    // Abandoned while its mebibyte line is stuck in a full pipe: the fake
    // stops reading for a while. The line is still written whole, so the
    // fake reads only well-formed requests afterwards (it would answer a
    // corrupt one with a line that stops our reader).
    out.push_back(describe(co_await instruct(c, "pause:300")));
    BridgeCommand big = command::SendText{"s", std::string(1'000'000, 'a'), false, false, 0};
    co_await abandon_after(c, std::move(big), 30ms);
    out.push_back(std::to_string(pending_bridge_requests(*c)));
    out.push_back(describe(co_await send(c, command::Ping{})));
    BridgeCommand count = command::Detach{"s"};
    Reply counted = co_await send(c, std::move(count));
    out.push_back(counted ? std::to_string(std::get<payload::Detached>(*counted).clients) : describe(counted));
    co_return out;
  });
  // Lines read by the fake: ping, capabilities, silent, pause, send_text, ping, detach.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "ok:session_state:pause:300", "0", "ok:pong", "7"}));
}

TEST(BridgeClientTest, ShutdownFailsWaitingRequestsAndCanBeRepeated) {
  auto got = run<std::vector<std::string>>([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    Executor ex = co_await current_executor();
    Client c = co_await connect_or_null(fake_spec("", 5s));
    if (!c) co_return out;
    auto waiting = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(ex, [c, waiting]() -> Task<void> { waiting->emplace(co_await instruct(c, "silent")); },
                   asio::detached);
    // Shut down once the request is registered.
    asio::steady_timer poll(ex);
    for (int i = 0; i < 1000 && pending_bridge_requests(*c) == 0; ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_await shutdown_bridge_client(c);
    for (int i = 0; i < 1000 && !*waiting; ++i) {
      poll.expires_after(5ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    out.push_back(*waiting ? describe(**waiting) : "still waiting");
    co_await shutdown_bridge_client(c);
    out.push_back(describe(co_await send(c, command::Ping{})));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"Closed", "Closed"}));
}

TEST(BridgeClientTest, BridgeExitFailsWaitingRequests) {
  auto got = run<std::string>([&]() -> Task<std::string> {
    Client c = co_await connect_or_null(fake_spec("", 5s));
    if (!c) co_return "";
    co_return describe(co_await instruct(c, "exit"));
  });
  EXPECT_EQ(got, "Closed");
}

TEST(BridgeClientTest, DroppingTheLastHandleKillsTheBridge) {
  int pid = run<int>([&]() -> Task<int> {
    Client c = co_await connect_or_null(fake_spec());
    if (!c) co_return 0;
    Reply r = co_await instruct(c, "pid");
    co_return r ? std::stoi(std::get<payload::SessionState>(*r).session) : 0;
  });
  ASSERT_GT(pid, 0);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "bridge still running or not reaped";
}

}  // namespace
}  // namespace dz::wsl_bridge
