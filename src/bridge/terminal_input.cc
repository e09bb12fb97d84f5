#include "bridge/terminal_input.h"

#include <atomic>
#include <thread>
#include <vector>

#include "bridge/text.h"
#include "platform/random.h"

namespace dz::bridge {
namespace {

// Typing costs one tmux client per character; past this many characters the
// text is pasted, whatever delay was asked for.
constexpr std::size_t kMaxTypedCharacters = 200;

Result<void, BridgeFault> check(Result<ProcessOutput, BridgeFault> out) {
  if (!out) return std::move(out).failure();
  if (out->exit_code == 0) return {};
  if (Tmux::missing_target(*out)) return fail(fault(Errc::SessionNotRunning));
  return fail(fault(Errc::TmuxFailed, out->err));
}

std::string buffer_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t r[4];
  fill_random(r);
  std::string rand(reinterpret_cast<const char*>(r), sizeof r);
  return "tavrin-bridge-" + std::to_string(++counter) + "-" + hex_lower(rand);
}

}  // namespace

Result<void, BridgeFault> TerminalInput::paste(std::string_view session, std::string_view text, bool bracketed) const {
  if (text.empty()) return {};
  std::string buffer = buffer_name();
  std::vector<std::string> args{"load-buffer", "-b", buffer, "-", ";", "paste-buffer", "-d", "-b", buffer, "-t",
                                Tmux::pane_target(session)};
  if (bracketed) args.push_back("-p");
  auto result = check(tmux_.run(args, text));
  // -d deletes the buffer after a paste; a paste that failed leaves it.
  if (!result) (void)tmux_.run({"delete-buffer", "-b", buffer});
  return result;
}

Result<void, BridgeFault> TerminalInput::type(std::string_view session, std::string_view text,
                                              std::chrono::milliseconds delay, std::chrono::milliseconds budget) const {
  std::vector<std::string_view> keys = split_code_points(text);
  if (keys.empty()) return {};
  if (keys.size() > kMaxTypedCharacters) return paste(session, text, false);
  auto fit = budget / static_cast<long>(keys.size());
  if (delay > fit) delay = std::chrono::duration_cast<std::chrono::milliseconds>(fit);
  // Starting a tmux client per key can itself be slow on a busy machine:
  // past the budget, the rest is pasted so the reply stays in time.
  auto deadline = std::chrono::steady_clock::now() + budget;
  std::size_t typed = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::chrono::steady_clock::now() >= deadline) return paste(session, text.substr(typed), false);
    // A line feed is typed as Enter, as a terminal would send it.
    std::string hex = keys[i] == "\n" ? std::string("0d") : hex_lower(keys[i]);
    std::vector<std::string> args{"send-keys", "-t", Tmux::pane_target(session), "-H"};
    for (std::size_t k = 0; k < hex.size(); k += 2) args.push_back(hex.substr(k, 2));
    auto r = check(tmux_.run(args));
    if (!r) return r;
    typed += keys[i].size();
    if (delay.count() > 0 && i + 1 < keys.size()) std::this_thread::sleep_for(delay);
  }
  return {};
}

Result<void, BridgeFault> TerminalInput::press(std::string_view session, std::string_view tmux_key) const {
  return check(tmux_.run({"send-keys", "-t", Tmux::pane_target(session), std::string(tmux_key)}));
}

}  // namespace dz::bridge
