// A running `diverez serve` as the end-to-end self-test meets it: started
// without a local token, the hold proxy in front of the real bridge, a
// private tmux server and the self-test's fake agents on PATH. Also the
// phone's first steps, for tests that call the self-test's probes one by
// one: an approved session and a running Codex task.
//
// Header-only; the test binary links dz_e2ee_probe_client,
// dz_e2ee_probe_http and dz_wsl_bridge (for the agent world).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "control/json.h"
#include "e2e/serve_world.h"
#include "e2ee_probe/probe_http.h"
#include "e2ee_probe/probe_readers.h"
#include "e2ee_probe/probe_session.h"
#include "e2ee_probe/selftest_agents.h"
#include "platform/socket_address.h"
#include "secure_channel/pairing_messages.h"
#include "secure_channel/static_keypair.h"
#include "test_support/agent_world.h"
#include "test_support/run_task.h"
#include "test_support/subprocess.h"

namespace dz::test {

class SelfTestWorld {
 public:
  /// serve behind the hold proxy, which holds the replies that `holds`
  /// name ("TYPE[:TEXT]=MS"); see hold_bridge.cc. `serve_options` are
  /// added to serve's command line and `serve_env` ("NAME=value") to its
  /// environment.
  explicit SelfTestWorld(const std::vector<std::string>& holds = {},
                         const std::vector<std::string>& serve_options = {},
                         const std::vector<std::string>& serve_env = {}) {
    project_ = (world_.root() / "project").string();
    std::filesystem::create_directories(project_);
    install_selftest_agents(world_.home() / ".local/bin", world_.home(), project_);
    // The proxy's options live in a wrapper: the daemon passes a bridge
    // program nothing but "serve-stdio".
    const std::filesystem::path bridge = world_.root() / "hold-bridge.sh";
    std::string options;
    for (const std::string& h : holds) options += " --hold '" + h + "'";
    write_file(bridge,
               "#!/bin/sh\nexec '" + (bin_dir() / "hold-bridge").string() + "' --log '" + bridge_hold_log().string() +
                   "'" + options + " -- '" + (bin_dir() / "tavrin-wsl-bridge").string() + "' \"$@\"\n",
               0755);
    port_ = free_port();
    std::vector<std::string> args{"serve",          "--bind", address(), "--state-dir", (world_.root() / "state").string(),
                                  "--bridge-program", bridge.string()};
    args.insert(args.end(), serve_options.begin(), serve_options.end());
    RunOptions run = serve_run_options(world_);
    run.set_env.insert(run.set_env.end(), serve_env.begin(), serve_env.end());
    daemon_.emplace(bin_dir() / "diverez", args, run);
    ready_ = daemon_->wait_for_output("version=1.0.52", std::chrono::seconds(30));
    EXPECT_TRUE(ready_) << daemon_->err();
  }
  ~SelfTestWorld() {
    if (!daemon_) return;
    // A probe's failure names only the code the phone was sent (a failed
    // task start, stop or window is "task_command_failed" whatever failed):
    // serve's log names the failed command and its error, and the tasks'
    // records (each one's status and "detail"), read here while serve
    // still runs, show where every task was left.
    const bool failed = ::testing::Test::HasFailure();
    std::string tasks;
    if (failed && ready_) tasks = task_records();
    daemon_->send_signal(SIGINT);
    const RunResult ended = daemon_->wait(std::chrono::seconds(15));
    EXPECT_EQ(ended.status, 0) << ended.err;
    if (failed) std::cerr << "serve's tasks:\n" << tasks << "\nserve's log:\n" << ended.out << ended.err;
  }
  SelfTestWorld(const SelfTestWorld&) = delete;
  SelfTestWorld& operator=(const SelfTestWorld&) = delete;

  bool ready() const { return ready_; }
  ChildProcess& daemon() { return *daemon_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  SocketAddress socket_address() const { return *SocketAddress::parse(address()); }
  /// The terminal project: the fixture thread's cwd, byte for byte.
  const std::string& project() const { return project_; }
  const AgentWorld& agents() const { return world_; }
  /// "held TYPE[:TEXT] MS ms", one line for each reply the proxy held.
  std::filesystem::path bridge_hold_log() const { return world_.root() / "holds.log"; }
  /// "held METHOD MSms", one line for each answer the fixture server held.
  std::filesystem::path app_server_hold_log() const { return world_.home() / "fake/holds.log"; }
  /// Holds the fixture server's answers to `method` ("thread_list") from
  /// its next request on (see hold_app_server_method).
  void hold_app_server(const std::string& method, int ms, const std::string& needle = "") const {
    hold_app_server_method(world_.home(), method, ms, needle);
  }

  /// Runs a phone's coroutine to its end on the test's own thread.
  template <class T>
  T phone(Task<T> task) {
    return run_task(ioc_, std::move(task), std::chrono::seconds(60));
  }

 private:
  // GET /v1/tasks: every task with its status and, for a failed one, why.
  std::string task_records() {
    auto body = run_task(ioc_, probe::probe_http_get(socket_address(), "/v1/tasks"), std::chrono::seconds(10));
    if (!body) return "(could not read: " + body.error().display() + ")";
    return std::string(body->begin(), body->end());
  }

  AgentWorld world_;
  std::string project_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
  boost::asio::io_context ioc_;
};

/// Pairs a phone by ticket as the self-test does, approves it through the
/// local API (no token) and reads the pushed approval: the open session.
inline Task<Result<probe::ProbeSession, AnyError>> approved_probe_phone(const SocketAddress& address) {
  auto body = co_await probe::probe_http_post(address, "/v1/e2ee/pairing-offer", "");
  if (!body) co_return std::move(body).failure();
  auto offer = probe::read_pairing_response(*body);
  if (!offer) co_return fail(AnyError::from(offer.error()));
  auto pinned = probe::pinned_desktop_key(offer->offer.desktop_static_key);
  if (!pinned) co_return std::move(pinned).failure();
  auto key = generate_static_keypair();
  if (!key) co_return fail(AnyError::from(key.error()));
  PairingClientHello hello =
      probe::client_hello_with_ticket(std::string(probe::kProbeDeviceName), offer->offer.one_time_ticket);
  auto session =
      co_await probe::connect_probe_session(offer->offer.relay_url, offer->offer.route_id, *pinned, hello, *key);
  drop_pairing_client_hello(hello);
  if (!session) co_return std::move(session).failure();
  auto grant = co_await probe::receive_probe_message(*session);
  if (!grant) co_return std::move(grant).failure();
  auto request = co_await probe::receive_probe_message(*session);
  if (!request) co_return std::move(request).failure();
  const auto* approval = std::get_if<control::DeviceApprovalRequest>(&request->body);
  if (approval == nullptr) co_return fail(AnyError::message("no approval request"));
  std::string approve;
  json::Writer w(approve);
  w.begin_object();
  w.key("approve");
  w.boolean(true);
  w.key("id");
  w.string(approval->id);
  w.end_object();
  auto approved = co_await probe::probe_http_post(address, "/api/devices/approve", approve);
  if (!approved) co_return std::move(approved).failure();
  auto allowed = co_await probe::receive_probe_message(*session);
  if (!allowed) co_return std::move(allowed).failure();
  const auto* status = std::get_if<control::DeviceStatusChanged>(&allowed->body);
  if (status == nullptr || status->status != DeviceStatus::Allowed) co_return fail(AnyError::message("not allowed"));
  co_return std::move(*session);
}

/// Launches a Codex task in `project` and waits until it runs: its id.
inline Task<Result<std::string, AnyError>> running_codex_task(probe::ProbeSession& phone, const std::string& project) {
  control::LaunchTask launch;
  launch.provider = AgentProvider::Codex;
  launch.cwd = project;
  control::ControlEnvelope envelope = control::new_control_envelope(std::move(launch));
  if (auto sent = co_await probe::send_probe_envelope(std::move(envelope), phone); !sent) {
    co_return std::move(sent).failure();
  }
  bool started = false;
  std::string task_id;
  for (int i = 0; i < 40 && !(started && !task_id.empty()); ++i) {
    auto m = co_await probe::receive_probe_message(phone);
    if (!m) co_return std::move(m).failure();
    if (const auto* a = std::get_if<control::CommandAccepted>(&m->body); a && a->operation == "start") started = true;
    if (const auto* snapshot = std::get_if<control::TaskSnapshot>(&m->body)) {
      for (const ManagedTask& t : snapshot->tasks) {
        if (t.spec.working_directory == project && !t.spec.resume_command && t.status == TaskStatus::Running) {
          task_id = t.id;
        }
      }
    }
  }
  if (!started || task_id.empty()) co_return fail(AnyError::message("the Codex task did not start"));
  co_return task_id;
}

}  // namespace dz::test
