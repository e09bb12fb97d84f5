#include "bridge/bridge_engine.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "bridge/attachment_stage.h"
#include "bridge/change_watcher.h"
#include "bridge/process_tree.h"
#include "bridge/prompt_delivery.h"
#include "bridge/subprocess.h"
#include "bridge/task_checks.h"
#include "bridge/terminal_input.h"
#include "bridge/text.h"
#include "platform/random.h"

namespace dz::bridge {
namespace {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;
using wsl_bridge::BridgePayload;
using Clock = std::chrono::steady_clock;
using Reply = Result<BridgePayload, BridgeFault>;

// The agent is started by a login shell (so the user's profile puts
// ~/.local/bin and friends on PATH) running this fixed text. Everything the
// caller chose arrives as positional parameters, each with one "." appended
// that the script strips again: tmux would otherwise eat a trailing ";" of
// an argument as its own command separator.
//
// ~/.local/bin is appended when the profile did not add it: that is where
// the agents' own installers put them, and a minimal profile may not.
constexpr std::string_view kLocalBinOnPath =
    "case \":$PATH:\" in *\":$HOME/.local/bin:\"*) ;; *) PATH=\"$PATH:$HOME/.local/bin\";; esac; ";

// tmux keeps history, and captures it, in rows, not lines: a line wider than
// the pane takes several. Scrollback is asked for in lines (a phone asks for
// 5000), so a capture reads this many rows per line asked, and the sessions
// the bridge creates keep this many rows per line of the phone's request.
// Four rows a line: the 6000-line CJK test takes two rows a line at 80
// columns, and a phone-sized 40-column pane doubles that. More would not help
// at 80 columns: 5000 lines filling four rows each are over 1.6 MB, past the
// 1 MB reply budget, so such a reply is cut (and marked truncated) anyway.
constexpr int kRowsPerLine = 4;
// The history depth of the sessions the bridge creates: 20,000 rows. The
// cost is bounded: tmux keeps about 5 bytes a cell, so a full history of
// 80-column rows is some 8 MB, and nothing until the agent prints.
constexpr int kPhoneScrollbackLines = 5000;
constexpr int kHistoryLimit = kPhoneScrollbackLines * kRowsPerLine;

const std::string& launch_script() {
  static const std::string script = "set -- \"${@%?}\"; " + std::string(kLocalBinOnPath) +
                                    "cd -- \"$1\" || exit 127; shift; exec \"$@\"";
  return script;
}

// The same login shell, asked only whether the program can be found.
const std::string& probe_script() {
  static const std::string script = std::string(kLocalBinOnPath) + "command -v -- \"$1\" >/dev/null";
  return script;
}

std::string trim_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::uint16_t clamp_u16(long long v) { return static_cast<std::uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

Result<void, BridgeFault> check_tmux(const Result<ProcessOutput, BridgeFault>& out) {
  if (!out) return out.failure();
  if (out->exit_code == 0) return {};
  if (Tmux::missing_target(*out)) return fail(fault(Errc::SessionNotRunning));
  return fail(fault(Errc::TmuxFailed, out->err));
}

}  // namespace

struct BridgeEngine::State {
  explicit State(EngineOptions o)
      : options(std::move(o)),
        tmux(options.tmux),
        input(tmux),
        watcher(tmux, options.runtime_dir),
        stages(options.attachment_dir),
        prompts(tmux, input, stages, options.submit_pause) {}

  EngineOptions options;
  Tmux tmux;
  TerminalInput input;
  ChangeWatcher watcher;
  AttachmentStages stages;
  PromptDelivery prompts;
  std::mutex mu;
  std::string tmux_version;  // cached after the first success

  Result<bool, BridgeFault> has_session(const std::string& session) {
    auto out = tmux.run({"has-session", "-t", Tmux::session_target(session)});
    if (!out) return std::move(out).failure();
    if (out->exit_code == 0) return true;
    if (Tmux::missing_target(*out)) return false;
    return fail(fault(Errc::TmuxFailed, out->err));
  }

  Reply capabilities() {
    std::string version;
    {
      std::lock_guard lock(mu);
      version = tmux_version;
    }
    if (version.empty()) {
      auto v = tmux.version();
      if (!v) return std::move(v).failure();
      version = *v;
      std::lock_guard lock(mu);
      tmux_version = version;
    }
    return pl::Capabilities{version,
                            {AgentProvider::Codex, AgentProvider::Claude, AgentProvider::Kimi, AgentProvider::Qwen},
                            options.max_input_bytes};
  }

  Reply home_directory() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    if (home.empty()) {
      if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty() || home[0] != '/') return fail(fault(Errc::IoFailed, "no home directory"));
    return pl::HomeDirectory{repair_utf8(home)};
  }

  Reply list_sessions() {
    // Separators carry a random token: paths and commands may contain any
    // byte, but not a token they never saw.
    std::uint8_t r[8];
    fill_random(r);
    std::string token = hex_lower(std::string_view(reinterpret_cast<const char*>(r), sizeof r));
    std::string sep = "\x1f" + token + "\x1f";
    std::string end = "\x1e" + token + "\n";
    std::string format = "#{session_name}" + sep + "#{session_created}" + sep + "#{session_attached}" + sep +
                         "#{window_width}" + sep + "#{window_height}" + sep + "#{pane_current_command}" + sep +
                         "#{pane_current_path}\x1e" + token;
    auto out = tmux.run({"list-sessions", "-F", format});
    if (!out) return std::move(out).failure();
    pl::Sessions reply;
    if (out->exit_code != 0) {
      if (Tmux::missing_target(*out)) return reply;  // no server: no sessions
      return fail(fault(Errc::TmuxFailed, out->err));
    }
    std::string_view rest = out->out;
    for (std::size_t at; (at = rest.find(end)) != std::string_view::npos; rest.remove_prefix(at + end.size())) {
      std::string_view record = rest.substr(0, at);
      std::vector<std::string_view> f;
      for (std::size_t s; (s = record.find(sep)) != std::string_view::npos; record.remove_prefix(s + sep.size())) {
        f.push_back(record.substr(0, s));
      }
      f.push_back(record);
      if (f.size() != 7) continue;
      wsl_bridge::BridgeSession s;
      s.session = repair_utf8(f[0]);
      s.created_at_seconds = std::strtoll(std::string(f[1]).c_str(), nullptr, 10);
      s.attached_clients = static_cast<std::uint32_t>(std::strtoul(std::string(f[2]).c_str(), nullptr, 10));
      s.columns = clamp_u16(std::strtoll(std::string(f[3]).c_str(), nullptr, 10));
      s.rows = clamp_u16(std::strtoll(std::string(f[4]).c_str(), nullptr, 10));
      s.current_command = repair_utf8(f[5]);
      s.working_directory = repair_utf8(f[6]);
      reply.sessions.push_back(std::move(s));
    }
    return reply;
  }

  Reply start_session(const TaskSpec& spec) {
    if (auto r = check_session_name(spec.session); !r) return std::move(r).failure();
    auto argv = agent_command_line(spec);
    if (!argv) return std::move(argv).failure();
    if (auto r = check_working_directory(spec.working_directory); !r) return std::move(r).failure();
    // A missing agent would leave a session that dies at once; say so now.
    // A probe that cannot finish in time does not hold the start back.
    ProcessOptions probe;
    probe.timeout = std::chrono::seconds(3);
    auto found = run_process({"bash", "-lc", probe_script(), "bash", argv->front()}, probe);
    if (found && found->exit_code != 0) return fail(fault(Errc::AgentNotFound, argv->front()));
    // A pane's history depth is fixed when the pane is made, from its
    // session's history-limit. So the session starts on a placeholder, gets
    // its own history-limit (a session option: the user's global options and
    // other sessions keep theirs), and the agent's window then replaces the
    // placeholder's at the same index (new-window -k on "^", the lowest).
    std::vector<std::string> args{"new-session", "-d", "-s", spec.session, "--", "sleep", "infinity", ";",
                                  "set-option", "-t", Tmux::pane_target(spec.session), "history-limit",
                                  std::to_string(kHistoryLimit), ";",
                                  "new-window", "-k", "-t", Tmux::pane_target(spec.session) + "^", "--",
                                  "bash", "-lc", launch_script(), "bash", spec.working_directory + "."};
    // The "." keeps an argument ending in ";" from being read by tmux as the
    // end of a command; the launch script strips it.
    for (const std::string& a : *argv) args.push_back(a + ".");
    // new-session refuses an existing name itself ("duplicate session"), so
    // the check and the creation cannot race with another client.
    auto out = tmux.run(args);
    // Reaching the server just as it ended with the previous task's last
    // session made nothing; once more starts a fresh server, where our own
    // session then keeps it from ending.
    if (out && Tmux::server_lost(*out)) out = tmux.run(args);
    if (!out) return std::move(out).failure();
    if (out->exit_code != 0) {
      if (out->err.find("duplicate session") != std::string::npos) return fail(fault(Errc::SessionExists));
      // A step after new-session failed: no placeholder is left behind.
      (void)tmux.run({"kill-session", "-t", Tmux::session_target(spec.session)});
      return fail(fault(Errc::TmuxFailed, out->err));
    }
    auto running = has_session(spec.session);
    if (!running) return std::move(running).failure();
    return pl::SessionState{spec.session, *running, true, false};
  }

  Reply stop_session(const std::string& session) {
    auto out = tmux.run({"kill-session", "-t", Tmux::session_target(session)});
    if (!out) return std::move(out).failure();
    if (out->exit_code != 0 && !Tmux::missing_target(*out)) return fail(fault(Errc::TmuxFailed, out->err));
    return pl::SessionState{session, false, false, out->exit_code == 0};
  }

  Reply capture_screen(const std::string& session, std::uint16_t lines) {
    if (lines == 0) return fail(fault(Errc::ScreenLinesOutOfRange));
    auto out = tmux.run({"capture-pane", "-p", "-t", Tmux::pane_target(session)});
    if (!out) return std::move(out).failure();
    if (out->exit_code != 0) {
      if (Tmux::missing_target(*out)) return pl::Screen{session, false, ""};
      return fail(fault(Errc::TmuxFailed, out->err));
    }
    bool cut = false;
    std::string text = keep_tail(repair_utf8(trim_newline(std::move(out->out))), lines, options.reply_budget_bytes, cut);
    return pl::Screen{session, true, std::move(text)};
  }

  Reply capture_scrollback(const std::string& session, std::uint16_t max_lines) {
    if (max_lines == 0) return fail(fault(Errc::ScrollbackLinesOutOfRange));
    // History only: the rows above the visible screen (-E -1), wrapped
    // lines joined, up to kRowsPerLine rows for each line asked. The history
    // size (in rows) comes first in the same run.
    const std::uint64_t rows = std::uint64_t{max_lines} * kRowsPerLine;
    auto out = tmux.run({"display-message", "-p", "-t", Tmux::pane_target(session), "#{history_size}", ";",
                         "capture-pane", "-p", "-J", "-S", "-" + std::to_string(rows), "-E", "-1", "-t",
                         Tmux::pane_target(session)});
    if (!out) return std::move(out).failure();
    if (out->exit_code != 0) {
      if (Tmux::missing_target(*out)) return pl::Scrollback{session, false, "", 0, false};
      return fail(fault(Errc::TmuxFailed, out->err));
    }
    std::size_t nl = out->out.find('\n');
    unsigned long long history = std::strtoull(out->out.substr(0, nl).c_str(), nullptr, 10);
    // Older rows than those read, or lines beyond max_lines or the byte
    // budget (keep_tail's cut), mean the reply is not the whole history.
    pl::Scrollback reply{session, true, "", 0, history > rows};
    if (history == 0 || nl == std::string::npos) return reply;
    std::string body = repair_utf8(trim_newline(out->out.substr(nl + 1)));
    bool cut = false;
    reply.text = keep_tail(body, max_lines, options.reply_budget_bytes, cut);
    reply.truncated = reply.truncated || cut;
    reply.captured_lines = static_cast<std::uint32_t>(split_lines(reply.text).size());
    return reply;
  }

  Reply process_tree(const std::string& session, std::uint16_t limit) {
    if (limit == 0 || limit > 1000) return fail(fault(Errc::ProcessLimitOutOfRange));
    auto out = tmux.run({"list-panes", "-s", "-t", Tmux::session_target(session), "-F", "#{pane_pid}"});
    if (!out) return std::move(out).failure();
    pl::ManagedProcesses reply{session, {}, false};
    if (out->exit_code != 0) {
      if (Tmux::missing_target(*out)) return reply;
      return fail(fault(Errc::TmuxFailed, out->err));
    }
    std::vector<std::uint32_t> roots;
    for (std::string_view line : split_lines(out->out)) {
      if (!line.empty()) roots.push_back(static_cast<std::uint32_t>(std::strtoul(std::string(line).c_str(), nullptr, 10)));
    }
    ProcessTree tree = read_process_tree(roots, limit, options.reply_budget_bytes);
    reply.processes = std::move(tree.processes);
    reply.limited = tree.limited;
    return reply;
  }

  Reply wait_for_change(const cmd::WaitForChange& c) {
    auto wait = std::min(std::chrono::milliseconds(c.wait_ms), options.max_wait);
    auto r = watcher.wait(c.session, c.after_sequence, wait);
    if (!r) return std::move(r).failure();
    return pl::SessionChanged{c.session, r->sequence, r->changed, r->running};
  }

  Reply send_text(const cmd::SendText& c) {
    if (c.text.size() > options.max_input_bytes) return fail(fault(Errc::TerminalInputTooLarge));
    std::string text = strip_paste_markers(c.text);
    Result<void, BridgeFault> typed;
    if (c.bracketed_paste || c.key_delay_ms == 0) {
      typed = input.paste(c.session, text, c.bracketed_paste);
    } else {
      typed = input.type(c.session, text, std::chrono::milliseconds(c.key_delay_ms), options.typing_budget);
    }
    if (!typed) return std::move(typed).failure();
    if (c.submit) {
      if (!text.empty()) std::this_thread::sleep_for(options.submit_pause);
      if (auto r = input.press(c.session, "Enter"); !r) return std::move(r).failure();
    } else if (text.empty()) {
      // Nothing was typed, so nothing told us whether the session exists.
      auto running = has_session(c.session);
      if (!running) return std::move(running).failure();
      if (!*running) return fail(fault(Errc::SessionNotRunning));
    }
    return pl::InputAccepted{c.session, c.submit};
  }

  Reply send_key(const cmd::SendKey& c) {
    std::string_view key = tmux_key_name(c.key);
    if (key.empty()) return fail(fault(Errc::InvalidTerminalKey));
    if (auto r = input.press(c.session, key); !r) return std::move(r).failure();
    return pl::InputAccepted{c.session, c.key == "enter"};
  }

  Reply resize(const cmd::Resize& c) {
    if (c.columns == 0 || c.rows == 0 || c.columns > 10000 || c.rows > 10000) {
      return fail(fault(Errc::DimensionsOutOfRange));
    }
    auto out = tmux.run({"resize-window", "-t", Tmux::pane_target(c.session), "-x", std::to_string(c.columns), "-y",
                         std::to_string(c.rows), ";", "display-message", "-p", "-t", Tmux::pane_target(c.session),
                         "#{window_width} #{window_height}"});
    if (auto r = check_tmux(out); !r) return std::move(r).failure();
    // A resize reflows the screen even when the program prints nothing.
    watcher.touch(c.session);
    long long w = 0, h = 0;
    std::sscanf(out->out.c_str(), "%lld %lld", &w, &h);
    return pl::Resized{c.session, clamp_u16(w), clamp_u16(h)};
  }

  Reply detach(const std::string& session) {
    auto out = tmux.run({"list-clients", "-t", Tmux::session_target(session), "-F", "#{client_tty}"});
    if (auto r = check_tmux(out); !r) return std::move(r).failure();
    std::uint64_t clients = 0;
    for (std::string_view line : split_lines(out->out)) clients += line.empty() ? 0 : 1;
    if (clients > 0) {
      auto d = tmux.run({"detach-client", "-s", Tmux::session_target(session)});
      if (auto r = check_tmux(d); !r) return std::move(r).failure();
      // The window may take another size without its clients.
      watcher.touch(session);
    }
    return pl::Detached{session, clients};
  }
};

BridgeEngine::BridgeEngine(EngineOptions options) : s_(std::make_unique<State>(std::move(options))) {}

BridgeEngine::~BridgeEngine() = default;

void BridgeEngine::shutdown() { s_->watcher.shutdown(); }

std::optional<std::string> BridgeEngine::input_lane(const wsl_bridge::BridgeCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::StartSession>) {
          return c.spec.session;
        } else if constexpr (std::is_same_v<T, cmd::StopSession> || std::is_same_v<T, cmd::SendText> ||
                             std::is_same_v<T, cmd::SendKey> || std::is_same_v<T, cmd::Resize> ||
                             std::is_same_v<T, cmd::CommitPrompt> || std::is_same_v<T, cmd::Detach>) {
          return c.session;
        } else {
          return std::nullopt;
        }
      },
      command);
}

bool BridgeEngine::answers_at_once(const wsl_bridge::BridgeCommand& command) {
  // Not capabilities: its first answer asks tmux for its version.
  return std::holds_alternative<cmd::Ping>(command);
}

Result<wsl_bridge::BridgePayload, BridgeFault> BridgeEngine::handle(const wsl_bridge::BridgeCommand& command) {
  State& s = *s_;
  // Every command that names a session has it checked first, whatever the
  // command does with it.
  auto checked = std::visit(
      [](const auto& c) -> Result<void, BridgeFault> {
        if constexpr (requires { c.session; }) return check_session_name(c.session);
        return {};
      },
      command);
  if (!checked) return std::move(checked).failure();

  return std::visit(
      [&s](const auto& c) -> Reply {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Ping>) {
          return pl::Pong{s.options.version};
        } else if constexpr (std::is_same_v<T, cmd::Capabilities>) {
          return s.capabilities();
        } else if constexpr (std::is_same_v<T, cmd::GetHomeDirectory>) {
          return s.home_directory();
        } else if constexpr (std::is_same_v<T, cmd::ListSessions>) {
          return s.list_sessions();
        } else if constexpr (std::is_same_v<T, cmd::HasSession>) {
          auto running = s.has_session(c.session);
          if (!running) return std::move(running).failure();
          return pl::SessionState{c.session, *running, false, false};
        } else if constexpr (std::is_same_v<T, cmd::StartSession>) {
          return s.start_session(c.spec);
        } else if constexpr (std::is_same_v<T, cmd::StopSession>) {
          return s.stop_session(c.session);
        } else if constexpr (std::is_same_v<T, cmd::CaptureScreen>) {
          return s.capture_screen(c.session, c.lines);
        } else if constexpr (std::is_same_v<T, cmd::CaptureScrollback>) {
          return s.capture_scrollback(c.session, c.max_lines);
        } else if constexpr (std::is_same_v<T, cmd::ManagedProcessTree>) {
          return s.process_tree(c.session, c.limit);
        } else if constexpr (std::is_same_v<T, cmd::WaitForChange>) {
          return s.wait_for_change(c);
        } else if constexpr (std::is_same_v<T, cmd::SendText>) {
          return s.send_text(c);
        } else if constexpr (std::is_same_v<T, cmd::SendKey>) {
          return s.send_key(c);
        } else if constexpr (std::is_same_v<T, cmd::Resize>) {
          return s.resize(c);
        } else if constexpr (std::is_same_v<T, cmd::PreparePrompt>) {
          auto r = s.prompts.prepare(c);
          if (!r) return std::move(r).failure();
          return std::move(*r);
        } else if constexpr (std::is_same_v<T, cmd::CommitPrompt>) {
          auto r = s.prompts.commit(c);
          if (!r) return std::move(r).failure();
          return std::move(*r);
        } else if constexpr (std::is_same_v<T, cmd::AbortPrompt>) {
          return s.prompts.abort(c.submission_id);
        } else if constexpr (std::is_same_v<T, cmd::BeginAttachmentStage>) {
          auto r = s.stages.begin(c.attachment_id, c.file_name, c.size_bytes, c.sha256);
          if (!r) return std::move(r).failure();
          return std::move(*r);
        } else if constexpr (std::is_same_v<T, cmd::WriteAttachmentStage>) {
          auto r = s.stages.write(c.attachment_id, c.chunk_index, c.payload_base64);
          if (!r) return std::move(r).failure();
          return std::move(*r);
        } else if constexpr (std::is_same_v<T, cmd::CommitAttachmentStage>) {
          auto r = s.stages.commit(c.attachment_id);
          if (!r) return std::move(r).failure();
          return std::move(*r);
        } else if constexpr (std::is_same_v<T, cmd::AbortAttachmentStage>) {
          return s.stages.abort(c.attachment_id);
        } else {
          static_assert(std::is_same_v<T, cmd::Detach>);
          return s.detach(c.session);
        }
      },
      command);
}

}  // namespace dz::bridge
