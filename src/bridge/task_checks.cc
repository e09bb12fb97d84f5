#include "bridge/task_checks.h"

#include <sys/stat.h>

#include <array>
#include <optional>

namespace dz::bridge {
namespace {

constexpr std::array<std::string_view, 5> kReservedSessionNames{
    "orvanel-server", "orvanel-ssh-remote", "tavrin-server", "tavrin-remote", "tavrin-wsl-bridge"};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool valid_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 160 || !is_alnum(id[0])) return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_unicode_space(std::string_view text, std::size_t at, std::size_t& len) {
  static constexpr std::array<std::string_view, 20> kSpaces{
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", " "};
  char c = text[at];
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
    len = 1;
    return true;
  }
  for (std::string_view s : kSpaces) {
    if (text.substr(at, s.size()) == s) {
      len = s.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && is_unicode_space(text, 0, len)) text.remove_prefix(len);
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::size_t tail = 1; tail <= 3 && tail <= text.size(); ++tail) {
      std::size_t at = text.size() - tail;
      if (is_unicode_space(text, at, len) && len == tail) {
        text.remove_suffix(tail);
        again = true;
        break;
      }
    }
  }
  return text;
}

// The canonical resume arguments of a resume command, as the daemon's
// launcher normalises it; nullopt when the command is not one of the
// provider's resume forms.
std::optional<std::vector<std::string>> resume_arguments(AgentProvider provider, std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty() || text.size() > 512) return std::nullopt;
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < text.size() && sep(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !sep(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty() || !equals_folded(words[0], wire_name(provider))) return std::nullopt;
  words.erase(words.begin());
  auto session = [](std::string_view flag, std::string_view id) -> std::optional<std::vector<std::string>> {
    if (!valid_conversation_id(id)) return std::nullopt;
    return std::vector<std::string>{std::string(flag), std::string(id)};
  };
  auto one = [](std::string_view a) { return std::vector<std::string>{std::string(a)}; };
  switch (provider) {
    case AgentProvider::Codex:
      if (words.empty() || !equals_folded(words[0], "resume") || words.size() > 2) return std::nullopt;
      if (words.size() == 1) return one("resume");
      if (equals_folded(words[1], "--last")) return std::vector<std::string>{"resume", "--last"};
      if (equals_folded(words[1], "--all")) return std::vector<std::string>{"resume", "--all"};
      return session("resume", words[1]);
    case AgentProvider::Claude:
    case AgentProvider::Kimi:
    case AgentProvider::Qwen: {
      if (words.empty() || words.size() > 2) return std::nullopt;
      bool kimi = provider == AgentProvider::Kimi;
      bool qwen = provider == AgentProvider::Qwen;
      std::string_view w = words[0];
      bool pick = equals_folded(w, "--resume") || (!qwen && w == "-r") ||
                  (kimi && (equals_folded(w, "--session") || w == "-s"));
      bool cont = equals_folded(w, "--continue") || (!qwen && w == "-c");
      std::string_view flag = kimi ? "--session" : "--resume";
      if (pick) return words.size() == 1 ? std::optional(one(flag)) : session(flag, words[1]);
      if (cont && words.size() == 1) return one("--continue");
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void, BridgeFault> check_session_name(std::string_view session) {
  if (session.empty() || session.size() > 80 || !is_alnum(session[0])) return fail(fault(Errc::InvalidSessionName));
  for (char c : session) {
    if (!is_alnum(c) && c != '-' && c != '_') return fail(fault(Errc::InvalidSessionName));
  }
  for (std::string_view reserved : kReservedSessionNames) {
    if (session == reserved) return fail(fault(Errc::ServiceSession));
  }
  return {};
}

Result<void, BridgeFault> check_working_directory(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path[0] != '/' ||
      path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(fault(Errc::InvalidProjectDirectory));
  }
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fault(Errc::ProjectDirectoryMissing));
  }
  return {};
}

Result<std::vector<std::string>, BridgeFault> agent_command_line(const TaskSpec& spec) {
  std::vector<std::string> argv{std::string(wire_name(spec.provider))};
  std::vector<std::string> resume;
  if (spec.resume_command) {
    auto args = resume_arguments(spec.provider, *spec.resume_command);
    if (!args) return fail(fault(Errc::UnsupportedResumeCommand));
    resume = std::move(*args);
  }
  if (spec.codex_permission_mode == CodexPermissionMode::FullAccess) {
    if (spec.provider != AgentProvider::Codex) return fail(fault(Errc::PermissionModeNotApplicable));
    for (const char* a : {"--sandbox", "danger-full-access", "--ask-for-approval", "never"}) argv.emplace_back(a);
  }
  argv.insert(argv.end(), resume.begin(), resume.end());
  return argv;
}

std::string_view tmux_key_name(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kKeys{{
      {"enter", "Enter"},
      {"escape", "Escape"},
      {"tab", "Tab"},
      {"backspace", "BSpace"},
      {"delete", "DC"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"page_up", "PPage"},
      {"page_down", "NPage"},
      {"home", "Home"},
      {"end", "End"},
      {"ctrl_c", "C-c"},
      {"ctrl_d", "C-d"},
      {"ctrl_z", "C-z"},
      {"ctrl_l", "C-l"},
  }};
  for (const auto& [name, tmux] : kKeys) {
    if (name == key) return tmux;
  }
  return {};
}

}  // namespace dz::bridge
