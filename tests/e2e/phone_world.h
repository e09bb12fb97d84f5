// A running `diverez serve` with the real task bridge, a private tmux server
// and fake agents, and phones of our own (the probe client) to drive it:
// pairing offers over HTTP, phone coroutines on a strand, the daemon's
// resident memory.
//
// Compiled once in phone_world.cc (dz_phone_test_world); the templates are
// what is left here.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
std::string describe(const Received& m);

using Wanted = std::function<bool(const control::ControlEnvelope&)>;

/// The next message the predicate accepts, skipping others (task pushes,
/// terminal events); at most `limit` messages are read. (Callers pass a
/// named predicate: g++ 12 frees temporaries made inside a co_await
/// expression twice.)
Task<Received> receive_until(probe::ProbeSession& session, const Wanted& wanted, int limit = 400);

template <class M>
Wanted is() {
  return [](const control::ControlEnvelope& e) { return std::holds_alternative<M>(e.body); };
}

/// Seals and sends `message`; its messageId goes to `id` when given.
Task<Result<void, AnyError>> send(probe::ProbeSession& session, control::ControlMessage message,
                                  std::string* id = nullptr);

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
                      std::vector<std::string> bridge_env = {}, std::vector<std::string> extra_serve_args = {});
  ~PhoneWorld();
  PhoneWorld(const PhoneWorld&) = delete;
  PhoneWorld& operator=(const PhoneWorld&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path state_dir() const { return agents_.root() / "state"; }
  const AgentWorld& agents() const { return agents_; }
  ChildProcess& daemon() { return *daemon_; }
  /// Sends `signal` and waits for the daemon to end (killed past `limit`);
  /// the world then has no daemon left to stop.
  RunResult stop(int signal, std::chrono::seconds limit = std::chrono::seconds(15));

  /// A request to the local API with the token.
  HttpReply api(const std::string& method, const std::string& path, const std::string& body = "");

  Offer offer();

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
  std::int64_t daemon_rss_kib() const;

 private:
  AgentWorld agents_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
  Runtime runtime_{2};
};

}  // namespace dz::test
