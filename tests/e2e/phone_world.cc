/*
 * Starts the daemon as a child process for as long as a PhoneWorld lives, and sends and awaits
 * messages for the phones that talk to it. The constructor puts the token in a file and hands the
 * daemon its path; api() sends the same token, and offer() goes through api() for what a phone
 * needs to connect. daemon_ is shared by these steps: stop() empties it, so stop() runs at most
 * once.
 */
#include "e2e/phone_world.h"

#include <signal.h>

#include <fstream>

namespace dz::test {

std::string describe(const Received& m) {
  if (!m) return m.error().display();
  std::string out;
  (void)control::write_control_envelope_json(*m, out);
  return out;
}

Task<Received> receive_until(probe::ProbeSession& session, const Wanted& wanted, int limit) {
  for (int i = 0; i < limit; ++i) {
    auto m = co_await probe::receive_probe_message(session);
    // A receive error ends the wait at once and is returned as it came; the message below means
    // `limit` messages arrived and none matched.
    if (!m || wanted(*m)) co_return m;
  }
  co_return fail(AnyError::message("the expected message did not come"));
}

Task<Result<void, AnyError>> send(probe::ProbeSession& session, control::ControlMessage message, std::string* id) {
  control::ControlEnvelope envelope = control::new_control_envelope(std::move(message));
  // Copied before the envelope is moved away, so `id` is set even if sending then fails.
  if (id != nullptr) *id = envelope.message_id;
  co_return co_await probe::send_probe_envelope(std::move(envelope), session);
}

PhoneWorld::PhoneWorld(std::filesystem::path bridge_program, std::vector<std::string> bridge_env,
                       std::vector<std::string> extra_serve_args) {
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
  // A failed expectation does not end the constructor, so tests check ready() before going on.
  EXPECT_TRUE(ready_) << daemon_->err();
}

PhoneWorld::~PhoneWorld() {
  // Empty after an explicit stop(), whose caller judges the exit status instead.
  if (!daemon_) return;
  RunResult r = stop(SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
}

RunResult PhoneWorld::stop(int signal, std::chrono::seconds limit) {
  daemon_->send_signal(signal);
  RunResult r = daemon_->wait(limit);
  daemon_.reset();
  return r;
}

HttpReply PhoneWorld::api(const std::string& method, const std::string& path, const std::string& body) {
  HttpClient client(port_);
  std::vector<std::pair<std::string, std::string>> headers{{"x-tavrin-local-token", kToken}};
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  return client.request(method, path, headers, body);
}

Offer PhoneWorld::offer() {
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

std::int64_t PhoneWorld::daemon_rss_kib() const {
  std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 8 characters long; stoll skips the blanks after it and stops at the unit, so
    // "RssAnon:  2048 kB" gives 2048.
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

}  // namespace dz::test
