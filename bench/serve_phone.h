// A running `diverez serve` (the release binary next to the benchmark) with
// one paired and approved phone whose credential resumes, for the
// benchmarks of the phone's doors.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_test_client.h"
#include "e2ee_probe/probe_session.h"
#include "test_support/run_task.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz::bench {

namespace fs = std::filesystem;
using dz::Task;

inline fs::path diverez_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  return fs::path(buf).parent_path() / "diverez";
}

inline std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A daemon with one paired and approved phone whose credential resumes.
class Daemon {
 public:
  /// `extra_serve_args` follow serve's own (a relay's options, say); the
  /// phone pairs once `also_wait_for` (when given) follows the ready line.
  /// `cpus` (a taskset list such as "0,1") pins the daemon to those
  /// processors when given; `open_file_limit`, when given, is its soft and
  /// hard descriptor limit from its start (prlimit before it runs).
  explicit Daemon(std::vector<std::string> extra_serve_args = {}, std::string_view also_wait_for = {},
                  std::string_view cpus = {}, std::uint64_t open_file_limit = 0) {
    fs::create_directories(dir_.path() / "state");
    dz::test::RunOptions options;
    options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
    options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
    port_ = free_port();
    std::vector<std::string> args{"serve", "--bind", "127.0.0.1:" + std::to_string(port_), "--state-dir",
                                  (dir_.path() / "state").string()};
    args.insert(args.end(), extra_serve_args.begin(), extra_serve_args.end());
    // Each wrapper runs what follows it in its own process (exec), so the
    // child's pid is the daemon's.
    fs::path program = diverez_path();
    if (!cpus.empty()) {
      args.insert(args.begin(), {"-c", std::string(cpus), program.string()});
      program = "/usr/bin/taskset";
    }
    if (open_file_limit != 0) {
      const std::string n = std::to_string(open_file_limit);
      args.insert(args.begin(), {"--nofile=" + n + ":" + n, program.string()});
      program = "/usr/bin/prlimit";
    }
    child_.emplace(program, std::move(args), options);
    ready_ = child_->wait_for_output("version=1.0.52", std::chrono::seconds(30));
    if (ready_ && !also_wait_for.empty()) ready_ = child_->wait_for_output(also_wait_for, std::chrono::seconds(30));
    if (ready_) pair_and_approve();
  }
  ~Daemon() {
    child_->send_signal(SIGINT);
    (void)child_->wait(std::chrono::seconds(15));
  }

  /// Waits for a line of the daemon's output.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    return child_->wait_for_output(text, limit);
  }
  bool ready() const { return ready_ && !credential_.empty(); }
  /// What serve wrote to its standard output so far (read by
  /// wait_for_output: not while another thread reads it).
  const std::string& output() const { return child_->out(); }
  std::uint16_t port() const { return port_; }
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  /// Pairs one more phone with a fresh offer's ticket, as a new phone does
  /// (it stays pending): true once its resume credential is granted. The
  /// offer is asked for before the coroutine starts.
  Task<bool> pair_new_phone(std::string name) {
    std::string ticket = new_ticket();
    return [](Daemon& daemon, std::string name, std::string ticket) -> Task<bool> {
      Phone phone = co_await daemon.pair_phone(std::move(name), std::move(ticket));
      co_return !phone.credential.empty();
    }(*this, std::move(name), std::move(ticket));
  }

  // A resumed, allowed session of the paired phone.
  Task<std::optional<dz::probe::ProbeSession>> resume() { return resume(phone_); }

  /// A phone paired by ticket: its key and credential (empty on failure).
  struct Phone {
    std::optional<dz::StaticKeypair> key;
    std::string credential;
    std::string device_id;
    std::string error;  // why it failed, when it did
  };

  /// A new offer's one-time ticket.
  std::string new_ticket() { return dz::test::json_path_text(post_offer(), {"offer", "oneTimeTicket"}); }

  /// Pairs a phone with `ticket` (a new offer's when empty) on the calling
  /// coroutine's executor; the credential is empty when it failed. Its
  /// session ends once the credential is read.
  Task<Phone> pair_phone(std::string name, std::string ticket = {}) {
    Phone phone;
    const dz::PairingClientHello hello =
        dz::probe::client_hello_with_ticket(std::move(name), ticket.empty() ? new_ticket() : std::move(ticket));
    phone.key.emplace(*dz::generate_static_keypair());
    auto session = co_await dz::probe::connect_probe_session(url_, route_, desktop_key_, hello, *phone.key);
    if (!session) {
      phone.error = "handshake: " + session.error().display();
      co_return phone;
    }
    auto grant = co_await dz::probe::receive_probe_message(*session);
    if (!grant) {
      phone.error = "grant: " + grant.error().display();
      co_return phone;
    }
    if (const auto* g = std::get_if<dz::control::ResumeCredentialGranted>(&grant->body)) {
      phone.credential = g->grant.credential;
      phone.device_id = g->grant.device_id;
    } else {
      phone.error = "first message was not the grant";
    }
    co_return phone;
  }

  /// Approves a paired phone's device through the desktop's API, as the
  /// desktop's client does (the daemon is its device store's only writer:
  /// a write beside it is not seen until it starts again).
  bool approve(const Phone& phone) {
    if (phone.device_id.empty()) return false;
    auto reply = dz::test::HttpClient(port_).request(
        "POST", "/api/devices/approve", {{"content-type", "application/json"}},
        R"({"id":")" + phone.device_id + R"(","approve":true})");
    return reply.status == 200;
  }

  /// A resumed session of `phone`, after its first message (its device
  /// state: allowed, or the approval request of a pending one).
  Task<std::optional<dz::probe::ProbeSession>> resume(const Phone& phone) {
    const dz::PairingClientHello hello = dz::probe::probe_resume_client_hello(phone.credential);
    auto session = co_await dz::probe::connect_probe_session(url_, route_, desktop_key_, hello, *phone.key);
    if (!session) co_return std::nullopt;
    auto state = co_await dz::probe::receive_probe_message(*session);
    if (!state) co_return std::nullopt;
    co_return std::move(*session);
  }

  pid_t pid() const { return child_->pid(); }
  /// The phone paired and approved at start.
  const Phone& phone() const { return phone_; }
  const std::string& route() const { return route_; }
  const std::vector<std::uint8_t>& desktop_key() const { return desktop_key_; }

 private:
  void pair_and_approve() {
    std::string offer = post_offer();
    url_ = dz::test::json_path_text(offer, {"offer", "relayUrl"});
    route_ = dz::test::json_path_text(offer, {"offer", "routeId"});
    auto key = dz::probe::pinned_desktop_key(dz::test::json_path_text(offer, {"offer", "desktopStaticKey"}));
    if (!key) return;
    desktop_key_ = *key;
    phone_ = dz::test::run_task(dz::test::shared_io_context(), pair_phone("Bench phone"));
    if (!approve(phone_)) phone_.credential.clear();
    credential_ = phone_.credential;
  }

  std::string post_offer() { return dz::test::HttpClient(port_).request("POST", "/v1/e2ee/pairing-offer").body; }

  dz::test::ScopedTempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<dz::test::ChildProcess> child_;
  bool ready_ = false;
  std::string url_, route_, credential_;
  std::vector<std::uint8_t> desktop_key_;
  Phone phone_;
};

// One heartbeat's round trip in microseconds, or a negative value on failure.
inline Task<double> heartbeat_round_trip(dz::probe::ProbeSession& session) {
  const auto start = std::chrono::steady_clock::now();
  auto ack = co_await dz::probe::expect_heartbeat_ack(session);
  if (!ack) co_return -1.0;
  co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace dz::bench
