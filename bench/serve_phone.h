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
  std::uint16_t port() const { return port_; }
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  /// Pairs another phone as a new phone does: a fresh offer, then the Noise
  /// handshake with its ticket, up to the credential grant (left pending
  /// approval). Whether it was granted.
  bool pair_new_phone() {
    std::string offer = post_offer();
    auto key = dz::probe::pinned_desktop_key(dz::test::json_path_text(offer, {"offer", "desktopStaticKey"}));
    auto phone_key = dz::generate_static_keypair();
    if (!key || !phone_key) return false;
    return pair_with(offer, *key, *phone_key, "New phone").has_value();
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

 private:
  void pair_and_approve() {
    std::string offer = post_offer();
    url_ = dz::test::json_path_text(offer, {"offer", "relayUrl"});
    route_ = dz::test::json_path_text(offer, {"offer", "routeId"});
    auto key = dz::probe::pinned_desktop_key(dz::test::json_path_text(offer, {"offer", "desktopStaticKey"}));
    if (!key) return;
    desktop_key_ = *key;
    phone_key_.emplace(*dz::generate_static_keypair());
    auto grant = pair_with(offer, desktop_key_, *phone_key_, "Bench phone");
    std::string device_id;
    if (grant) {
      credential_ = grant->credential;
      device_id = grant->device_id;
    }
    auto store = dz::SqliteDeviceStore::open(dir_.path() / "state" / "tavrin.db");
    if (!store || device_id.empty()) {
      credential_.clear();
      return;
    }
    dz::DeviceCommand approve{dz::DeviceCommand::Approve{device_id, true}};
    auto approved = dz::test::run_task(dz::test::shared_io_context(), store->apply_device_command(std::move(approve)));
    if (!approved) credential_.clear();
  }

  // Follows `offer` with `phone_key`: its credential grant, or nullopt.
  std::optional<dz::ResumeCredentialGrant> pair_with(const std::string& offer,
                                                              const std::vector<std::uint8_t>& desktop_key,
                                                              const dz::StaticKeypair& phone_key,
                                                              const std::string& name) {
    const dz::PairingClientHello hello =
        dz::probe::client_hello_with_ticket(name, dz::test::json_path_text(offer, {"offer", "oneTimeTicket"}));
    const std::string url = dz::test::json_path_text(offer, {"offer", "relayUrl"});
    const std::string route = dz::test::json_path_text(offer, {"offer", "routeId"});
    std::optional<dz::ResumeCredentialGrant> out;
    auto pair = [&]() -> Task<void> {
      auto session = co_await dz::probe::connect_probe_session(url, route, desktop_key, hello, phone_key);
      if (!session) co_return;
      auto grant = co_await dz::probe::receive_probe_message(*session);
      if (!grant) co_return;
      if (const auto* g = std::get_if<dz::control::ResumeCredentialGranted>(&grant->body)) out = g->grant;
    };
    dz::test::run_task(dz::test::shared_io_context(), pair());
    return out;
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
