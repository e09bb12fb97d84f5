/*
 * Checks both directions of the resume command, building it from provider, mode and identifier and
 * parsing it from typed text, then the argument vector with which an agent is launched. Building
 * gives one canonical text, and parsing accepts looser spellings but yields that same canonical
 * form. The launch tests rest on this, since a task keeps its resume command as text that is
 * parsed again when the arguments are built. Tables drive the larger tests, and an empty expected
 * display marks a refusal.
 */
#include "agent_commands/resume_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_commands/agent_launch_command.h"

namespace dz {
namespace {

using Args = std::vector<std::string>;
// Every refusal by the builder or the parser in these tables is expected to carry this one kind,
// whatever rule was broken.
constexpr auto kUnsupported = BridgeRequestError::Kind::UnsupportedResumeCommand;

// Covers each provider with each mode, then the identifier rules. Only Codex has a form for All;
// the other three refuse it.
TEST(ResumeCommand, WrittenForms) {
  struct Row {
    AgentProvider provider;
    ResumeMode mode;
    // Absent and empty are different inputs: Picker without an identifier is valid, while Picker
    // with "" is refused. Session needs one that is present and not empty.
    std::optional<std::string_view> id;
    std::string display;  // "" when refused
    // The words after the program name, so "codex resume --last" has the arguments "resume" and
    // "--last".
    Args args;
  };
  const Row rows[] = {
      {AgentProvider::Codex, ResumeMode::Picker, {}, "codex resume", {"resume"}},
      {AgentProvider::Codex, ResumeMode::Last, {}, "codex resume --last", {"resume", "--last"}},
      {AgentProvider::Codex, ResumeMode::All, {}, "codex resume --all", {"resume", "--all"}},
      {AgentProvider::Codex, ResumeMode::Session, "0199a1b2-c3d4", "codex resume 0199a1b2-c3d4", {"resume", "0199a1b2-c3d4"}},
      {AgentProvider::Claude, ResumeMode::Picker, {}, "claude --resume", {"--resume"}},
      {AgentProvider::Claude, ResumeMode::Last, {}, "claude --continue", {"--continue"}},
      {AgentProvider::Claude, ResumeMode::All, {}, "", {}},
      {AgentProvider::Claude, ResumeMode::Session, "abc", "claude --resume abc", {"--resume", "abc"}},
      {AgentProvider::Kimi, ResumeMode::Picker, {}, "kimi --session", {"--session"}},
      {AgentProvider::Kimi, ResumeMode::Last, {}, "kimi --continue", {"--continue"}},
      {AgentProvider::Kimi, ResumeMode::All, {}, "", {}},
      {AgentProvider::Kimi, ResumeMode::Session, "a.b_c", "kimi --session a.b_c", {"--session", "a.b_c"}},
      {AgentProvider::Qwen, ResumeMode::Picker, {}, "qwen --resume", {"--resume"}},
      {AgentProvider::Qwen, ResumeMode::Last, {}, "qwen --continue", {"--continue"}},
      {AgentProvider::Qwen, ResumeMode::All, {}, "", {}},
      {AgentProvider::Qwen, ResumeMode::Session, "9", "qwen --resume 9", {"--resume", "9"}},
      // Identifier rules.
      {AgentProvider::Codex, ResumeMode::Last, "abc", "", {}},
      {AgentProvider::Codex, ResumeMode::Picker, "", "", {}},
      {AgentProvider::Kimi, ResumeMode::Session, {}, "", {}},
      {AgentProvider::Codex, ResumeMode::Session, "", "", {}},
      {AgentProvider::Codex, ResumeMode::Session, "-abc", "", {}},
      {AgentProvider::Codex, ResumeMode::Session, "a b", "", {}},
      {AgentProvider::Codex, ResumeMode::Session, "a;b", "", {}},
      {AgentProvider::Codex, ResumeMode::Session, "ü", "", {}},
  };
  for (const Row& row : rows) {
    auto c = build_resume_command(row.provider, row.mode, row.id);
    std::string what = std::string(wire_name(row.provider)) + " " + std::string(wire_name(row.mode)) + " " +
                       std::string(row.id.value_or("<none>"));
    // The ASSERT ends the test if the command was built after all, since there would be no error
    // to read. The remaining checks need a command, so a refused row ends here.
    if (row.display.empty()) {
      ASSERT_FALSE(c.ok()) << what;
      EXPECT_EQ(c.error().kind, kUnsupported);
      continue;
    }
    ASSERT_TRUE(c.ok()) << what;
    EXPECT_EQ(c->display, row.display);
    EXPECT_EQ(c->args, row.args);
    EXPECT_EQ(c->provider, row.provider);
    EXPECT_EQ(c->mode, row.mode);
    // Copies the view into an owning string for the comparison and keeps an absent identifier
    // absent instead of turning it into "".
    EXPECT_EQ(c->session_id, row.id ? std::optional<std::string>(std::string(*row.id)) : std::nullopt);
    // The canonical text reads back as the same command.
    auto again = parse_resume_command(row.provider, c->display);
    ASSERT_TRUE(again.ok()) << c->display;
    EXPECT_EQ(*again, *c);
  }
}

// An identifier may have 160 bytes but not 161. The temporary string lives until the end of the
// whole expression, so the view passed to the builder stays valid during the call.
TEST(ResumeCommand, IdentifierLimit) {
  EXPECT_TRUE(build_resume_command(AgentProvider::Codex, ResumeMode::Session, std::string(160, 'a')).ok());
  EXPECT_FALSE(build_resume_command(AgentProvider::Codex, ResumeMode::Session, std::string(161, 'a')).ok());
}

// Shows what the parser forgives and what it does not. Provider names and long options match in
// any case, so "CODEX Resume --LAST" becomes "codex resume --last", while short options must match
// exactly. Aliases fold into the canonical option: "kimi -r x1" becomes "kimi --session x1".
TEST(ResumeCommand, ReadForms) {
  constexpr auto codex = AgentProvider::Codex;
  constexpr auto claude = AgentProvider::Claude;
  constexpr auto kimi = AgentProvider::Kimi;
  constexpr auto qwen = AgentProvider::Qwen;
  struct Row {
    AgentProvider provider;
    std::string text;
    std::string display;  // "" when refused
  };
  // The NUL row passes 13 as the length, the 12 bytes of "codex resume" and the NUL itself, which
  // would otherwise be cut off and leave a valid command. Trimming at the ends accepts more kinds
  // of white space than the split between words, where U+00A0 and the vertical tab do not
  // separate.
  const Row rows[] = {
      {codex, "codex resume", "codex resume"},
      {codex, "CODEX Resume --LAST", "codex resume --last"},
      {codex, "codex resume --all", "codex resume --all"},
      {codex, "codex resume 0199a1b2-c3d4", "codex resume 0199a1b2-c3d4"},
      {codex, "codex resume --list", ""},      // an identifier cannot begin with "-"
      {codex, "codex resume a b", ""},         // too many words
      {codex, "codex --last", ""},
      {claude, "claude -r", "claude --resume"},
      {claude, "claude -R", ""},                // short options are exact
      {claude, "claude --RESUME", "claude --resume"},
      {claude, "claude -c", "claude --continue"},
      {claude, "claude -r abc", "claude --resume abc"},
      {claude, "claude --continue abc", ""},
      {claude, "claude --all", ""},
      {kimi, "kimi -s abc", "kimi --session abc"},
      {kimi, "kimi --resume", "kimi --session"},
      {kimi, "kimi -r x1", "kimi --session x1"},
      {kimi, "kimi -c abc", ""},              // continue takes no identifier
      {kimi, "kimi -S", ""},
      {qwen, "qwen -r", ""},                  // qwen has no short options
      {qwen, "qwen -c", ""},
      {qwen, "qwen --continue", "qwen --continue"},
      {qwen, "qwen --Resume id-1", "qwen --resume id-1"},
      {codex, "codex", ""},
      {claude, "claude", ""},
      {kimi, "kimi", ""},
      {qwen, "qwen", ""},
      {codex, "", ""},
      {codex, " \t\u3000", ""},
      {codex, "codex resume\n", "codex resume"},          // trimmed before the line check
      {codex, "\u3000\u00a0codex resume\u2029\u0085", "codex resume"},
      {codex, "codex\nresume", ""},                       // line feed inside the text
      {codex, "codex\rresume", ""},
      {codex, std::string("codex resume\0", 13), ""},   // NUL is no white space
      {codex, "codex \t\f resume  --last", "codex resume --last"},
      {codex, "codex\vresume", ""},                       // a vertical tab joins words
      {codex, "codex\u00a0resume", ""},                   // so does a no-break space
      {codex, "claude --resume", ""},                     // the first word names the provider
      {kimi, "kimii --session", ""},
      {codex, "codex resume \xff", ""},
  };
  for (const Row& row : rows) {
    auto c = parse_resume_command(row.provider, row.text);
    if (row.display.empty()) {
      // EXPECT lets the later rows run after a failure, so the error is read only under its own
      // check.
      EXPECT_FALSE(c.ok()) << row.text;
      if (!c.ok()) {
        EXPECT_EQ(c.error().kind, kUnsupported);
      }
    } else {
      ASSERT_TRUE(c.ok()) << row.text;
      EXPECT_EQ(c->display, row.display) << row.text;
    }
  }
}

TEST(ResumeCommand, LengthLimitCountsTrimmedBytes) {
  // "codex resume " + id: 13 + id bytes; ids stop at 160 bytes, so the
  // 512-byte limit is reached with white space between the words.
  auto padded = [](std::size_t total) {
    // 5 bytes of "codex", total - 11 spaces and 6 bytes of "resume" add up to total; for 512 that
    // is 501 spaces. A total below 11 would wrap around in the unsigned subtraction.
    std::string text = "codex" + std::string(total - 5 - 6, ' ') + "resume";
    // Three more bytes outside the words. The text for 512 is thus 515 bytes long and passes only
    // if the limit is applied after trimming.
    return "  " + text + "\t";
  };
  EXPECT_TRUE(parse_resume_command(AgentProvider::Codex, padded(512)).ok());
  EXPECT_FALSE(parse_resume_command(AgentProvider::Codex, padded(513)).ok());
  // These two texts have 173 and 174 bytes, far below 512, so the refusal of the second comes from
  // the identifier limit alone.
  EXPECT_TRUE(parse_resume_command(AgentProvider::Codex, "codex resume " + std::string(160, 'a')).ok());
  EXPECT_FALSE(parse_resume_command(AgentProvider::Codex, "codex resume " + std::string(161, 'a')).ok());
}

// The arguments are the Codex permission flags, if any, followed by those of the parsed resume
// command. Full access applies to Codex only.
TEST(AgentLaunchCommand, ArgumentVectors) {
  // Fills the fields that do not vary with fixed values, so a row shows only provider, resume text
  // and permission mode. The initialiser is positional and depends on the field order of TaskSpec.
  auto spec = [](AgentProvider p, std::optional<std::string> resume, CodexPermissionMode mode) {
    return TaskSpec{"s", p, "p", "/w", std::move(resume), mode};
  };
  struct Row {
    const char* comment;
    TaskSpec spec;
    std::optional<BridgeRequestError::Kind> error;
    std::string_view program;
    Args args;
  };
  const auto full = CodexPermissionMode::FullAccess;
  const auto inherit = CodexPermissionMode::Inherit;
  // Rows that expect an error leave out program and arguments, which are then empty and never
  // compared. "claude --all" with full access breaks two rules and must report the resume command,
  // which fixes the order of the two checks. " KIMI -s abc " shows that the arguments come from
  // the parsed command and not from the stored spelling.
  const Row rows[] = {
      {"codex plain", spec(AgentProvider::Codex, {}, inherit), {}, "codex", {}},
      {"codex full access resuming its last conversation", spec(AgentProvider::Codex, "codex resume --last", full), {},
       "codex", {"--sandbox", "danger-full-access", "--ask-for-approval", "never", "resume", "--last"}},
      {"codex full access", spec(AgentProvider::Codex, {}, full), {}, "codex",
       {"--sandbox", "danger-full-access", "--ask-for-approval", "never"}},
      {"canonical args whatever the stored spelling", spec(AgentProvider::Kimi, " KIMI -s abc ", inherit), {}, "kimi",
       {"--session", "abc"}},
      {"identifier kept as one argument", spec(AgentProvider::Claude, "claude -r a-b.c_d", inherit), {}, "claude",
       {"--resume", "a-b.c_d"}},
      {"bad resume command", spec(AgentProvider::Qwen, "qwen -r", inherit), BridgeRequestError::Kind::UnsupportedResumeCommand},
      {"full access for claude", spec(AgentProvider::Claude, {}, full), BridgeRequestError::Kind::PermissionModeNotApplicable},
      {"full access for kimi with a valid resume", spec(AgentProvider::Kimi, "kimi --continue", full),
       BridgeRequestError::Kind::PermissionModeNotApplicable},
      {"a bad resume command wins", spec(AgentProvider::Claude, "claude --all", full),
       BridgeRequestError::Kind::UnsupportedResumeCommand},
      {"resume command of another agent", spec(AgentProvider::Codex, "claude --resume", inherit),
       BridgeRequestError::Kind::UnsupportedResumeCommand},
  };
  for (const Row& row : rows) {
    auto c = build_agent_launch_command(row.spec);
    // An expected error ends the row, as there is no program or argument list to compare.
    if (row.error) {
      ASSERT_FALSE(c.ok()) << row.comment;
      EXPECT_EQ(c.error().kind, *row.error) << row.comment;
      continue;
    }
    ASSERT_TRUE(c.ok()) << row.comment;
    EXPECT_EQ(c->program, row.program) << row.comment;
    EXPECT_EQ(c->args, row.args) << row.comment;
  }
}

}  // namespace
}  // namespace dz
