/*
 * Reads a typed resume command, matches its words against the forms of one provider and rebuilds
 * it in a fixed spelling. parse_resume_command bounds and splits the text, checks the program name
 * and passes the recognised mode and identifier to build_resume_command, which checks the
 * identifier and writes the arguments. Since both entry points end there, a parsed command equals
 * one built directly from the same mode and identifier. The refusals share one error kind, so a
 * caller cannot tell their reasons apart.
 */
#include "agent_commands/resume_command.h"

#include <array>

#include "agent_commands/session_names.h"
#include "control/unicode_text.h"

namespace dz {

namespace {

constexpr BridgeRequestError::Kind kUnsupported = BridgeRequestError::Kind::UnsupportedResumeCommand;

// ASCII case folding only: "--LAST" matches "--last", while non-ASCII
// letters never fold (no locale is consulted).
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Word separators of a resume command. A vertical tab is Unicode white
// space (trimmed at the ends) but deliberately does not split words.
bool is_word_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words after the program name are at most two in every accepted form;
// one more is kept only to tell "too many" apart.
constexpr std::size_t kMaxWords = 4;

// The views point into the text given to split_words and must not outlive it. Slots from count
// onwards stay empty.
struct Words {
  std::array<std::string_view, kMaxWords> word{};
  std::size_t count = 0;
  bool overflow = false;
};

Words split_words(std::string_view text) {
  Words w;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_word_separator(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t start = i;
    while (i < text.size() && !is_word_separator(text[i])) ++i;
    // A fifth word sets the flag instead of writing past the array: for "codex resume a b c" count
    // stays 4 and overflow becomes true.
    if (w.count == kMaxWords) {
      w.overflow = true;
      break;
    }
    w.word[w.count++] = text.substr(start, i - start);
  }
  return w;
}

// The identifier is still a view into the parsed text and has not been checked;
// build_resume_command does that and makes the copy.
struct Recognised {
  ResumeMode mode;
  std::optional<std::string_view> id;
};

// Matches the words after the program name against the provider's forms.
std::optional<Recognised> recognise(AgentProvider provider, std::string_view a, std::string_view b,
                                    std::size_t n) {
  // Refuses an extra word: "claude --continue abc" arrives with n = 2 and matches no form.
  auto one = [&](ResumeMode m) -> std::optional<Recognised> {
    if (n != 1) return std::nullopt;
    return Recognised{m, std::nullopt};
  };
  // With two words the second is taken as the identifier whatever it looks like, so "claude
  // --resume --last" is refused only later, because an identifier cannot begin with "-".
  auto session = [&]() -> std::optional<Recognised> {
    if (n == 1) return Recognised{ResumeMode::Picker, std::nullopt};
    return Recognised{ResumeMode::Session, b};
  };
  switch (provider) {
    case AgentProvider::Codex:
      if (!ascii_iequal(a, "resume")) return std::nullopt;
      if (n == 1) return Recognised{ResumeMode::Picker, std::nullopt};
      // The options are tried before the identifier. Otherwise "--last" would be taken for a
      // conversation id and refused.
      if (ascii_iequal(b, "--last")) return Recognised{ResumeMode::Last, std::nullopt};
      if (ascii_iequal(b, "--all")) return Recognised{ResumeMode::All, std::nullopt};
      return Recognised{ResumeMode::Session, b};
    case AgentProvider::Claude:
      if (ascii_iequal(a, "--resume") || a == "-r") return session();
      if (ascii_iequal(a, "--continue") || a == "-c") return one(ResumeMode::Last);
      return std::nullopt;
    case AgentProvider::Kimi:
      if (ascii_iequal(a, "--session") || ascii_iequal(a, "--resume") || a == "-s" || a == "-r") return session();
      if (ascii_iequal(a, "--continue") || a == "-c") return one(ResumeMode::Last);
      return std::nullopt;
    case AgentProvider::Qwen:
      if (ascii_iequal(a, "--resume")) return session();
      if (ascii_iequal(a, "--continue")) return one(ResumeMode::Last);
      return std::nullopt;
  }
  return std::nullopt;
}

// The option each agent resumes a picked or named conversation with.
std::string_view resume_option(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::Codex: return "resume";
    case AgentProvider::Claude: return "--resume";
    case AgentProvider::Kimi: return "--session";
    case AgentProvider::Qwen: return "--resume";
  }
  return "--resume";
}

}  // namespace

bool is_valid_resume_session_id(std::string_view id) { return is_ascii_identifier(id, MAX_RESUME_SESSION_ID_BYTES); }

Result<ResumeCommand, BridgeRequestError> build_resume_command(AgentProvider provider, ResumeMode mode,
                                                               std::optional<std::string_view> session_id) {
  // An identifier is present exactly when the mode is Session; the dereference in the Session case
  // below relies on this.
  if (mode == ResumeMode::Session) {
    if (!session_id || !is_valid_resume_session_id(*session_id)) return fail(kUnsupported);
  } else if (session_id) {
    return fail(kUnsupported);
  }
  if (mode == ResumeMode::All && provider != AgentProvider::Codex) return fail(kUnsupported);

  ResumeCommand c;
  c.provider = provider;
  c.mode = mode;
  switch (mode) {
    case ResumeMode::Picker:
      c.args = {std::string(resume_option(provider))};
      break;
    case ResumeMode::Last:
      if (provider == AgentProvider::Codex) {
        c.args = {"resume", "--last"};
      } else {
        c.args = {"--continue"};
      }
      break;
    case ResumeMode::All:
      c.args = {"resume", "--all"};
      break;
    case ResumeMode::Session:
      c.session_id = std::string(*session_id);
      c.args = {std::string(resume_option(provider)), *c.session_id};
      break;
  }
  // Joining with single spaces keeps the argument boundaries readable, since the options are fixed
  // words and an identifier cannot contain a blank. The display text therefore parses back to the
  // same command.
  c.display = std::string(agent_program(provider));
  for (const std::string& arg : c.args) {
    c.display += ' ';
    c.display += arg;
  }
  return c;
}

Result<ResumeCommand, BridgeRequestError> parse_resume_command(AgentProvider provider, std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  // The limit is measured after trimming, so white space around the command does not count towards
  // it.
  if (trimmed.empty() || trimmed.size() > MAX_RESUME_COMMAND_BYTES) return fail(kUnsupported);
  // Line breaks inside the text are refused here, although split_words would accept them as
  // separators. The explicit length 3 keeps the leading NUL in the searched set.
  if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return fail(kUnsupported);

  Words w = split_words(trimmed);
  // The program alone, or more than two words after it, is no accepted form.
  if (w.overflow || w.count < 2 || w.count > 3) return fail(kUnsupported);
  if (!ascii_iequal(w.word[0], agent_program(provider))) return fail(kUnsupported);

  // For "codex resume" the count passed is 1 and the third slot is an empty view, so the matcher
  // has to look at the count before it uses that word.
  std::optional<Recognised> form = recognise(provider, w.word[1], w.word[2], w.count - 1);
  if (!form) return fail(kUnsupported);
  return build_resume_command(provider, form->mode, form->id);
}

}  // namespace dz
