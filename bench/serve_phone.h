// A running `diverez serve` (the release binary next to the benchmark) with
// one paired and approved phone whose credential resumes, for the
// benchmarks of the phone's doors.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_test_client.h"
#include "e2ee_probe/probe_session.h"
#include "storage/device_store.h"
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
  explicit Daemon(std::vector<std::string> extra_serve_args = {}, std::string_view also_wait_for = {}) {
    fs::create_directories(dir_.path() / "state");
    dz::test::RunOptions options;
    options.set_env.push_back("DIVEREZ_KEYSTORE_DIR=" + (dir_.path() / "keystore").string());
    options.unset_env.push_back("TAVRIN_EXECUTABLE_LEASE");
    port_ = free_port();
    std::vector<std::string> args{"serve", "--bind", "127.0.0.1:" + std::to_string(port_), "--state-dir",
                                  (dir_.path() / "state").string()};
    args.insert(args.end(), extra_serve_args.begin(), extra_serve_args.end());
    child_.emplace(diverez_path(), std::move(args), options);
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
  pid_t pid() const { return child_->pid(); }
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // A resumed, allowed session of the paired phone.
  Task<std::optional<dz::probe::ProbeSession>> resume() {
    const dz::PairingClientHello hello = dz::probe::probe_resume_client_hello(credential_);
    auto session = co_await dz::probe::connect_probe_session(url_, route_, desktop_key_, hello, *phone_key_);
    if (!session) co_return std::nullopt;
    auto allowed = co_await dz::probe::expect_device_allowed(*session);
    if (!allowed) co_return std::nullopt;
    co_return std::move(*session);
  }

  /// Pairs one more phone with a fresh offer's ticket, as a new phone does
  /// (it stays pending): true once its resume credential is granted. The
  /// offer is asked for before the coroutine starts.
  Task<bool> pair_new_phone(std::string name) {
    auto ticket = dz::test::json_path_text(post_offer(), {"offer", "oneTimeTicket"});
    return pair_phone(std::move(name), std::move(ticket), nullptr);
  }

 private:
  struct Grant {
    std::string credential;
    std::string device_id;
  };

  // The handshake with `ticket` on a key of its own and the grant that
  // follows; true when granted (into `grant` when given).
  Task<bool> pair_phone(std::string name, std::string ticket, Grant* grant) {
    auto key = dz::generate_static_keypair();
    if (!key) co_return false;
    if (grant) phone_key_.emplace(std::move(*key));
    const dz::StaticKeypair& phone_key = grant ? *phone_key_ : *key;
    const dz::PairingClientHello hello = dz::probe::client_hello_with_ticket(name, ticket);
    auto session = co_await dz::probe::connect_probe_session(url_, route_, desktop_key_, hello, phone_key);
    if (!session) co_return false;
    auto message = co_await dz::probe::receive_probe_message(*session);
    if (!message) co_return false;
    const auto* g = std::get_if<dz::control::ResumeCredentialGranted>(&message->body);
    if (!g) co_return false;
    if (grant) *grant = {g->grant.credential, g->grant.device_id};
    co_return true;
  }

  void pair_and_approve() {
    std::string offer = post_offer();
    url_ = dz::test::json_path_text(offer, {"offer", "relayUrl"});
    route_ = dz::test::json_path_text(offer, {"offer", "routeId"});
    auto key = dz::probe::pinned_desktop_key(dz::test::json_path_text(offer, {"offer", "desktopStaticKey"}));
    if (!key) return;
    desktop_key_ = *key;
    Grant grant;
    const bool paired = dz::test::run_task(
        dz::test::shared_io_context(),
        pair_phone("Bench phone", dz::test::json_path_text(offer, {"offer", "oneTimeTicket"}), &grant));
    auto store = dz::SqliteDeviceStore::open(dir_.path() / "state" / "tavrin.db");
    if (!store || !paired) return;
    dz::DeviceCommand approve{dz::DeviceCommand::Approve{grant.device_id, true}};
    auto approved = dz::test::run_task(dz::test::shared_io_context(), store->apply_device_command(std::move(approve)));
    if (approved) credential_ = grant.credential;
  }

  std::string post_offer() { return dz::test::HttpClient(port_).request("POST", "/v1/e2ee/pairing-offer").body; }

  dz::test::ScopedTempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<dz::test::ChildProcess> child_;
  bool ready_ = false;
  std::string url_, route_, credential_;
  std::vector<std::uint8_t> desktop_key_;
  std::optional<dz::StaticKeypair> phone_key_;
};

// One heartbeat's round trip in microseconds, or a negative value on failure.
inline Task<double> heartbeat_round_trip(dz::probe::ProbeSession& session) {
  const auto start = std::chrono::steady_clock::now();
  auto ack = co_await dz::probe::expect_heartbeat_ack(session);
  if (!ack) co_return -1.0;
  co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace dz::bench
