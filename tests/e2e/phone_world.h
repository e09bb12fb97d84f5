// A running `diverez serve` with the real task bridge, a private tmux server
// and fake agents, and phones of our own (the probe client) to drive it:
// pairing offers over HTTP, phone coroutines on a strand, the daemon's
// resident memory.
//
// Header-only; the test binary links dz_e2ee_probe_client, dz_storage and
// dz_wsl_bridge (for the agent world's launch spec).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "api/http_test_client.h"
#include "control/json.h"
#include "e2ee_probe/probe_session.h"
#include "platform/runtime.h"
#include "e2e/serve_world.h"
#include "test_support/agent_world.h"
#include "test_support/subprocess.h"

namespace dz::test {

/// A received control message, or why none came.
using Received = Result<control::ControlEnvelope, AnyError>;

template <class M>
const M* body_as(const Received& m) {
  return m.ok() ? std::get_if<M>(&m->body) : nullptr;
}

/// The message's JSON, or the error, for failure output.
inline std::string describe(const Received& m) {
  if (!m) return m.error().display();
  std::string out;
  (void)control::write_control_envelope_json(*m, out);
  return out;
}

using Wanted = std::function<bool(const control::ControlEnvelope&)>;

/// The next message the predicate accepts, skipping others (task pushes,
/// terminal events); at most `limit` messages are read. (Callers pass a
/// named predicate: g++ 12 frees temporaries made inside a co_await
/// expression twice.)
inline Task<Received> receive_until(probe::ProbeSession& session, const Wanted& wanted, int limit = 400) {
  for (int i = 0; i < limit; ++i) {
    auto m = co_await probe::receive_probe_message(session);
    if (!m || wanted(*m)) co_return m;
  }
  co_return fail(AnyError::message("the expected message did not come"));
}

template <class M>
Wanted is() {
  return [](const control::ControlEnvelope& e) { return std::holds_alternative<M>(e.body); };
}

/// Seals and sends `message`; its messageId goes to `id` when given.
inline Task<Result<void, AnyError>> send(probe::ProbeSession& session, control::ControlMessage message,
                                         std::string* id = nullptr) {
  control::ControlEnvelope envelope = control::new_control_envelope(std::move(message));
  if (id != nullptr) *id = envelope.message_id;
  co_return co_await probe::send_probe_envelope(std::move(envelope), session);
}

/// What a phone needs from a pairing offer.
struct Offer {
  std::string url;
  std::string route_id;
  std::string ticket;
  std::vector<std::uint8_t> desktop_key;
};

class PhoneWorld {
 public:
  static constexpr const char* kToken = "phone-e2e-token-0123456789abcdefghij";

  /// serve with the real task bridge and `extra_serve_args` after serve's
  /// own (a relay's options, say).
  explicit PhoneWorld(std::vector<std::string> extra_serve_args)
      : PhoneWorld(bin_dir() / "tavrin-wsl-bridge", {}, std::move(extra_serve_args)) {}

  /// serve with the real task bridge, or with `bridge_program` (a test
  /// bridge) given `bridge_env` through the daemon's environment.
  explicit PhoneWorld(std::filesystem::path bridge_program = bin_dir() / "tavrin-wsl-bridge",
                      std::vector<std::string> bridge_env = {}, std::vector<std::string> extra_serve_args = {}) {
    const std::filesystem::path token = agents_.root() / "token";
    write_file(token, std::string(kToken) + "\n", 0600);
    RunOptions options = serve_run_options(agents_);
    for (std::string& e : bridge_env) options.set_env.push_back(std::move(e));
    port_ = free_port();
    std::vector<std::string> args{"serve", "--bind", "127.0.0.1:" + std::to_string(port_), "--state-dir",
                                  state_dir().string(), "--bridge-program",
                                  bridge_program.string(), "--local-api-token-file",
                                  token.string()};
    args.insert(args.end(), extra_serve_args.begin(), extra_serve_args.end());
    daemon_.emplace(bin_dir() / "diverez", std::move(args), options);
    ready_ = daemon_->wait_for_output("version=1.0.52", std::chrono::seconds(30));
    EXPECT_TRUE(ready_) << daemon_->err();
  }
  ~PhoneWorld() {
    if (!daemon_) return;
    daemon_->send_signal(SIGINT);
    RunResult r = daemon_->wait(std::chrono::seconds(15));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  PhoneWorld(const PhoneWorld&) = delete;
  PhoneWorld& operator=(const PhoneWorld&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path state_dir() const { return agents_.root() / "state"; }
  const AgentWorld& agents() const { return agents_; }
  ChildProcess& daemon() { return *daemon_; }

  /// A request to the local API with the token.
  HttpReply api(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpClient client(port_);
    std::vector<std::pair<std::string, std::string>> headers{{"x-tavrin-local-token", kToken}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return client.request(method, path, headers, body);
  }

  Offer offer() {
    HttpReply r = api("POST", "/v1/e2ee/pairing-offer");
    EXPECT_EQ(r.status, 200u) << r.body;
    Offer o;
    o.url = json_path_text(r.body, {"offer", "relayUrl"});
    o.route_id = json_path_text(r.body, {"offer", "routeId"});
    o.ticket = json_path_text(r.body, {"offer", "oneTimeTicket"});
    auto key = probe::pinned_desktop_key(json_path_text(r.body, {"offer", "desktopStaticKey"}));
    EXPECT_TRUE(key.ok());
    if (key) o.desktop_key = *key;
    return o;
  }

  /// Runs a phone's coroutine on a strand of the test's runtime and waits.
  template <class T>
  T phone(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto strand = boost::asio::make_strand(runtime_.executor());
    auto done = boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "phone did not finish";
      std::abort();
    }
    return done.get();
  }
  Runtime& runtime() { return runtime_; }

  /// The daemon's anonymous resident memory in KiB (RssAnon): what it
  /// allocates, without the pages of its program file that running a code
  /// path for the first time brings in (a sanitizer build's are hundreds of
  /// MB, touched lazily).
  std::int64_t daemon_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
    }
    return -1;
  }

 private:
  AgentWorld agents_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
  Runtime runtime_{2};
};

}  // namespace dz::test
