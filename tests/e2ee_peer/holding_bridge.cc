// A task bridge for the peer-session tests that answers like a healthy
// bridge with no sessions and can hold chosen replies:
//   HOLD_COMMANDS=a,b,...  replies to these commands are held ...
//   HOLD_RELEASE=<path>    ... until this file exists, then sent in order
//   SCRIPT_LOG=<path>      every request's command name is appended here
//   SCROLLBACK_TEXT=<text> the text of capture_scrollback replies
// It stages attachments and prepares, commits and aborts prompts like the
// real bridge, without files or tmux; for the failures a phone must survive:
//   STAGE_CHUNK_BYTES=<n>  the chunk size announced for staging (524288)
//   STORED_PATH=<text>     the Linux path of a stored attachment
//   COMMIT_PROMPT_REFUSAL=<code>  commit_prompt is refused with this code
// and for the wrong answers a caller must not trust:
//   ANSWER_<command>=<how> <command> (its wire name) is answered otherwise:
//                          "refuse" (code "refused"), "wrong_kind" (a pong),
//                          "other_session" or "other_id" (the right kind for
//                          another session or submission), "exit" (the
//                          bridge ends without answering)
//   SESSIONS=a,b,...       list_sessions lists these tmux sessions
//   PROCESS_TREE=<path>    managed_process_tree lists the processes in this
//                          file as it is at the request, one a line
//                          ("command<TAB>args"), each the child of the one
//                          before (lines that are not UTF-8 are left out)
//   REQUEST_LOG=<path>     every request line is appended here
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/unicode_text.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_protocol.h"
#include "wsl_bridge/bridge_reply.h"

namespace {

using namespace dz::wsl_bridge;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string reply_line(const std::string& id, std::optional<BridgePayload> payload, std::string refusal = "refused") {
  BridgeResponse r{std::string(kBridgeProtocol), id, payload.has_value(), std::move(payload), std::nullopt};
  if (!r.ok) r.error = BridgeFailure{refusal, "the holding bridge does not serve this command", false};
  std::string out;
  write_bridge_response_json(r, out);
  return out + "\n";
}

std::vector<BridgeManagedProcess> listed_processes(const std::string& path) {
  std::vector<BridgeManagedProcess> out;
  if (path.empty()) return out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::uint32_t pid = 100;
  while (std::getline(in, line)) {
    if (!dz::is_valid_utf8(line)) continue;
    BridgeManagedProcess p;
    p.pid = pid;
    if (pid > 100) p.parent_pid = pid - 1;
    const std::size_t tab = line.find('\t');
    p.command = line.substr(0, tab);
    p.args = tab == std::string::npos ? p.command : line.substr(tab + 1);
    p.stat = "S";
    p.working_directory = "/home/fuzz";
    out.push_back(std::move(p));
    ++pid;
  }
  return out;
}

struct Staging {
  std::uint16_t next = 0;
  std::uint64_t received = 0;
};
std::map<std::string, Staging> stagings;

std::optional<BridgePayload> staging_answer(const BridgeCommand& command) {
  if (const auto* begin = std::get_if<command::BeginAttachmentStage>(&command)) {
    stagings[begin->attachment_id] = Staging{};
    const std::string bytes = env("STAGE_CHUNK_BYTES");
    return payload::AttachmentStageReady{begin->attachment_id,
                                         bytes.empty() ? kAttachmentStageChunkBytes : std::stoull(bytes)};
  }
  if (const auto* write = std::get_if<command::WriteAttachmentStage>(&command)) {
    Staging& s = stagings[write->attachment_id];
    ++s.next;
    s.received += write->payload_base64.size() * 3 / 4;
    return payload::AttachmentStageProgress{write->attachment_id, s.next, s.received};
  }
  if (const auto* commit = std::get_if<command::CommitAttachmentStage>(&command)) {
    const std::string path = env("STORED_PATH");
    return payload::AttachmentStored{commit->attachment_id,
                                     path.empty() ? "/stage/attachment-" + commit->attachment_id : path,
                                     stagings[commit->attachment_id].received};
  }
  if (const auto* abort = std::get_if<command::AbortAttachmentStage>(&command)) {
    return payload::AttachmentStageAborted{abort->attachment_id};
  }
  if (const auto* prepare = std::get_if<command::PreparePrompt>(&command)) {
    return payload::PromptPrepared{prepare->submission_id, prepare->session};
  }
  if (const auto* commit = std::get_if<command::CommitPrompt>(&command)) {
    if (!env("COMMIT_PROMPT_REFUSAL").empty()) return std::nullopt;
    return payload::PromptSubmitted{commit->submission_id, commit->session};
  }
  if (const auto* abort = std::get_if<command::AbortPrompt>(&command)) return payload::PromptAborted{abort->submission_id};
  return std::nullopt;
}

std::vector<std::string> env_list(const char* name) {
  std::vector<std::string> out;
  std::stringstream list(env(name));
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

payload::Sessions listed_sessions() {
  payload::Sessions listed;
  for (const std::string& name : env_list("SESSIONS")) {
    listed.sessions.push_back(BridgeSession{name, 1700000000, 0, "/w/" + name, "node", 120, 40});
  }
  return listed;
}

// The right kind of answer naming another session or submission.
std::optional<BridgePayload> mismatched(BridgePayload payload, const std::string& how) {
  return std::visit(
      [&](auto p) -> std::optional<BridgePayload> {
        if constexpr (requires { p.session; }) {
          if (how == "other_session") p.session = "other-session";
        }
        if constexpr (requires { p.submission_id; }) {
          if (how == "other_id") p.submission_id = "other-submission";
        }
        return BridgePayload(std::move(p));
      },
      static_cast<const BridgePayloadVariant&>(payload));
}

std::optional<BridgePayload> answer(const BridgeCommand& command) {
  if (std::holds_alternative<command::Ping>(command)) return payload::Pong{"holding"};
  if (std::holds_alternative<command::Capabilities>(command)) {
    return payload::Capabilities{"3.3a", {dz::AgentProvider::Codex, dz::AgentProvider::Claude}, 32768};
  }
  if (std::holds_alternative<command::ListSessions>(command)) return listed_sessions();
  if (const auto* start = std::get_if<command::StartSession>(&command)) {
    return payload::SessionState{start->spec.session, true, true, false};
  }
  if (const auto* stop = std::get_if<command::StopSession>(&command)) {
    return payload::SessionState{stop->session, false, false, true};
  }
  if (const auto* text = std::get_if<command::SendText>(&command)) return payload::InputAccepted{text->session, false};
  if (const auto* key = std::get_if<command::SendKey>(&command)) return payload::InputAccepted{key->session, false};
  if (const auto* resize = std::get_if<command::Resize>(&command)) {
    return payload::Resized{resize->session, resize->columns, resize->rows};
  }
  if (const auto* capture = std::get_if<command::CaptureScrollback>(&command)) {
    return payload::Scrollback{capture->session, true, env("SCROLLBACK_TEXT"), 1, false};
  }
  if (const auto* capture = std::get_if<command::CaptureScreen>(&command)) {
    return payload::Screen{capture->session, true, "holding screen"};
  }
  if (const auto* detach = std::get_if<command::Detach>(&command)) return payload::Detached{detach->session, 0};
  if (const auto* tree = std::get_if<command::ManagedProcessTree>(&command)) {
    if (env("ANSWER_managed_process_tree").empty()) return std::nullopt;  // a bridge without the command
    return payload::ManagedProcesses{tree->session, listed_processes(env("PROCESS_TREE")), false};
  }
  return staging_answer(command);
}

bool released(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main() {
  std::set<std::string> held_commands;
  {
    std::stringstream list(env("HOLD_COMMANDS"));
    std::string name;
    while (std::getline(list, name, ',')) {
      if (!name.empty()) held_commands.insert(name);
    }
  }
  const std::string release_path = env("HOLD_RELEASE");
  const std::string log_path = env("SCRIPT_LOG");
  const std::string request_log = env("REQUEST_LOG");
  std::deque<std::string> held;
  std::string pending;
  for (;;) {
    if (!held.empty() && released(release_path)) {
      for (const std::string& line : held) std::cout << line;
      std::cout.flush();
      held.clear();
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 5) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto request = read_bridge_request(line);
      if (!request) continue;
      const std::string name(command_name(request->command));
      if (!log_path.empty()) {
        if (FILE* f = std::fopen(log_path.c_str(), "a")) {
          std::fprintf(f, "%s\n", name.c_str());
          std::fclose(f);
        }
      }
      if (!request_log.empty()) {
        if (FILE* f = std::fopen(request_log.c_str(), "a")) {
          std::fprintf(f, "%s\n", line.c_str());
          std::fclose(f);
        }
      }
      const std::string refusal = std::holds_alternative<command::CommitPrompt>(request->command)
                                      ? env("COMMIT_PROMPT_REFUSAL")
                                      : std::string("refused");
      std::optional<BridgePayload> payload = answer(request->command);
      const std::string how = env(("ANSWER_" + name).c_str());
      if (how == "exit") return 0;
      if (how == "refuse") payload.reset();
      if (how == "wrong_kind") payload = payload::Pong{"holding"};
      if (payload && (how == "other_session" || how == "other_id")) payload = mismatched(std::move(*payload), how);
      std::string out = reply_line(request->id, std::move(payload), refusal);
      if (held_commands.count(name) != 0 && !released(release_path)) {
        held.push_back(std::move(out));
      } else {
        std::cout << out;
        std::cout.flush();
      }
    }
  }
}
