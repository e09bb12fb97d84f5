// Drives the real tavrin-wsl-bridge program over its standard input and
// output, inside a private world: HOME is a temporary directory with fake
// agents (codex, claude, kimi, qwen) in $HOME/.local/bin, and tmux runs its
// own server under a temporary TMUX_TMPDIR. Shared by the bridge tests and
// the bridge benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_support.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz::test {

class BridgeHarness {
 public:
  /// Starts the bridge. The fake agents:
  ///  - codex: records its working directory, argv and $TAVRIN_TEST_PROFILE
  ///    (NUL-separated) in $HOME/launch-codex, asks for bracketed paste,
  ///    prints "READY" and copies every input byte to $HOME/typed-codex.
  ///  - claude: prints "got:" and each line it reads.
  ///  - kimi: prints lines "line 1" to "line $KIMI_LINES" (default 300), then
  ///    sleeps.
  ///  - qwen: starts a child "sleep 600" and waits for it.
  BridgeHarness() : BridgeHarness(std::string()) {}
  /// As above, with `tmux_wrapper` (a script's text, when not empty) run as
  /// "tmux" by the bridge: it comes first on the bridge's PATH, and
  /// $REAL_TMUX names the real tmux for it to run.
  explicit BridgeHarness(const std::string& tmux_wrapper);
  ~BridgeHarness();
  BridgeHarness(const BridgeHarness&) = delete;
  BridgeHarness& operator=(const BridgeHarness&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path root() const { return dir_.path(); }

  /// Writes one request line for `command`; returns its id.
  std::string send(const wsl_bridge::BridgeCommand& command);
  /// Writes bytes as they are (a line feed is not added).
  void send_raw(const std::string& bytes);
  /// The reply with this id, waiting up to `timeout`.
  std::optional<wsl_bridge::BridgeResponse> reply(const std::string& id,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// send() then reply(); fails the current test (and returns an ok=false
  /// response) when no reply comes.
  wsl_bridge::BridgeResponse call(const wsl_bridge::BridgeCommand& command,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// The payload of a successful call, or a test failure.
  template <class P>
  P call_ok(const wsl_bridge::BridgeCommand& command) {
    wsl_bridge::BridgeResponse r = call(command);
    if (r.ok && r.payload) {
      if (const P* p = std::get_if<P>(&*r.payload)) return *p;
    }
    record_failure("unexpected reply to " + std::string(wsl_bridge::command_name(command)) + ": " + describe(r));
    return P{};
  }
  /// The failure code of a refused call ("" when it succeeded).
  std::string call_error(const wsl_bridge::BridgeCommand& command);

  /// Every line the bridge wrote so far, and whether each read as a reply.
  std::vector<std::string> output_lines();

  /// Runs tmux against the test server; returns its standard output, or
  /// nullopt when it failed.
  std::optional<std::string> tmux(const std::vector<std::string>& args);
  /// Attaches a terminal client to `session` (tmux attach under script(1),
  /// which gives it a terminal); returns the client's process id.
  pid_t attach_client(const std::string& session);
  /// Waits (bounded) for a process started by attach_client; true when it
  /// ended, else it is killed.
  bool reap(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Polls until `pred` holds or `timeout` passes.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Contents of a file under HOME ("" when missing).
  std::string home_file(const std::string& name) const;

  /// Closes the bridge's standard input and waits for it to exit; returns
  /// its exit status, or -1 when it did not exit within `timeout`.
  int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Sends the bridge SIGTERM, its input still open, and waits as
  /// close_and_wait does.
  int terminate_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  /// Process id of the tmux server (0 when none runs).
  pid_t tmux_server_pid();

  static std::string describe(const wsl_bridge::BridgeResponse& r);

 private:
  void read_loop();
  int wait_for_exit(std::chrono::milliseconds timeout);
  void record_failure(const std::string& what);

  ScopedTempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path tmux_tmpdir_;
  pid_t pid_ = -1;
  int to_bridge_ = -1;
  int from_bridge_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, wsl_bridge::BridgeResponse> replies_;
  std::vector<std::string> lines_;
  std::vector<int> client_inputs_;  // keep attached clients' stdin open
};

}  // namespace dz::test
