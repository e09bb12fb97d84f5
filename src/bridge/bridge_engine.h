// The bridge program's command handlers: each BridgeCommand is carried out
// against tmux, /proc and the attachment directory and answered with one
// payload or a refusal. Knows nothing of lines or JSON framing (that is
// stdio_server). Thread-safe: handle() runs on many threads at once; the
// caller orders commands that type into one session (see input_lane).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_error.h"
#include "bridge/tmux.h"
#include "platform/result.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz::bridge {

struct EngineOptions {
  /// Reported by ping.
  std::string version;
  Tmux::Options tmux;
  /// Where staged attachments are written (created 0700 when needed).
  std::filesystem::path attachment_dir;
  /// Private directory for change-detection FIFOs (must exist, 0700).
  std::filesystem::path runtime_dir;
  /// wait_for_change holds a request at most this long, so that its reply
  /// (plus one capture) stays well inside the client's 8-second deadline.
  std::chrono::milliseconds max_wait{5000};
  /// Paced typing never takes much longer than this in total: the per-key
  /// delay shrinks to fit, and what is left at the end is pasted. Requests
  /// for one session wait for each other, so this stays well under the
  /// client's deadline.
  std::chrono::milliseconds typing_budget{3000};
  /// Pause between pasting text and pressing Enter: agents that watch for
  /// paste bursts would otherwise take the Enter as part of the paste.
  std::chrono::milliseconds submit_pause{120};
  /// Largest send_text input in bytes.
  std::uint64_t max_input_bytes = 262'144;
  /// Byte budget for the text of one reply, below the 1 MiB line limit.
  std::size_t reply_budget_bytes = 1'000'000;
};

class BridgeEngine {
 public:
  explicit BridgeEngine(EngineOptions options);
  ~BridgeEngine();
  BridgeEngine(const BridgeEngine&) = delete;
  BridgeEngine& operator=(const BridgeEngine&) = delete;

  /// Carries out one command. Never throws.
  Result<wsl_bridge::BridgePayload, BridgeFault> handle(const wsl_bridge::BridgeCommand& command);

  /// The session whose input a command changes (start, stop, typing, keys,
  /// size, prompt delivery, detach); such commands must run in arrival
  /// order per session. nullopt for commands that only read.
  static std::optional<std::string> input_lane(const wsl_bridge::BridgeCommand& command);

  /// Commands answered from memory without waiting on anything (ping); the
  /// server answers them on the thread that read them.
  static bool answers_at_once(const wsl_bridge::BridgeCommand& command);

  /// Ends long waits at once and releases tmux pipes; called once at exit.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace dz::bridge
