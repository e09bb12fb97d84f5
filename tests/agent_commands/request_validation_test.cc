/*
 * Checks the text rules for session names, project directories and Linux paths, and the fixed
 * wording of the request errors. Each test walks a table of inputs and expected outcomes, calls
 * the function under test on every row and names the row in the failure message. The rows sit in
 * pairs on both sides of a limit, so a changed bound fails on one side or the other. No state
 * passes between tests.
 */
#include "agent_commands/session_names.h"

#include <gtest/gtest.h>

#include <string>

#include "agent_commands/project_directory.h"
#include "platform/any_error.h"

namespace dz {
namespace {

using Kind = BridgeRequestError::Kind;

// Length, first character, alphabet and reserved names are separate rules: 80 letters pass and 81
// fail, and "a-._" passes while "-a", ".a" and "_a" fail on their first character.
TEST(TaskSessionName, Rules) {
  struct Row {
    std::string name;
    // Empty means the name must be accepted.
    std::optional<Kind> error;
  };
  // The NUL row gives its length of 3 explicitly; built from the bare literal, the string would
  // end at the NUL and test the valid name "a". Reserved names match whole and in exact case, so
  // the upper-case spelling and the one with "-2" appended are ordinary names.
  const Row rows[] = {
      {std::string(80, 'a'), {}},
      {std::string(81, 'a'), Kind::InvalidSessionName},
      {"", Kind::InvalidSessionName},
      {"-a", Kind::InvalidSessionName},
      {".a", Kind::InvalidSessionName},
      {"_a", Kind::InvalidSessionName},
      {"a-._", {}},
      {"codex-my-project.2", {}},
      {"9", {}},
      {"a b", Kind::InvalidSessionName},
      {"a:b", Kind::InvalidSessionName},
      {"a=b", Kind::InvalidSessionName},
      {"a\tb", Kind::InvalidSessionName},
      {"项目", Kind::InvalidSessionName},
      {"caf\xc3\xa9", Kind::InvalidSessionName},
      {std::string("a\0b", 3), Kind::InvalidSessionName},
      {"orvanel-server", Kind::ServiceSession},
      {"orvanel-ssh-remote", Kind::ServiceSession},
      {"tavrin-server", Kind::ServiceSession},
      {"tavrin-remote", Kind::ServiceSession},
      {"tavrin-wsl-bridge", Kind::ServiceSession},
      {"TAVRIN-WSL-BRIDGE", {}},
      {"tavrin-wsl-bridge-2", {}},
  };
  for (const Row& row : rows) {
    auto r = validate_task_session_name(row.name);
    if (row.error) {
      // Stops the test here if the name was accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r.ok()) << row.name;
      EXPECT_EQ(r.error().kind, *row.error) << row.name;
    } else {
      EXPECT_TRUE(r.ok()) << row.name;
    }
  }
}

TEST(ProjectDirectory, Rules) {
  struct Row {
    const char* comment;
    std::string path;
    bool ok;
  };
  // Only a piece that is exactly "." or ".." is refused, so "a..b", ".c" and "d." pass. The limit
  // counts the leading slash: 1 + 4095 = 4096 bytes pass, one more fails. U+009F is the last C1
  // control and U+00A0 the first character after that range, which pins its upper end.
  const Row rows[] = {
      {"ordinary", "/home/user/project", true},
      {"shortest", "/a", true},
      {"root", "/", false},
      {"empty", "", false},
      {"trailing slash", "/home/user/", false},
      {"double slash", "/home//user", false},
      {"dot piece", "/home/./user", false},
      {"dot-dot piece", "/home/../etc", false},
      {"ends in dot-dot", "/home/..", false},
      {"dots inside a name", "/home/a..b/.c/d.", true},
      {"backslash", "/home/a\\b", false},
      {"relative", "relative/path", false},
      {"tab", "/home/a\tb", false},
      {"line feed", "/home/a\nb", false},
      {"NUL", std::string("/home/a\0b", 9), false},
      {"DEL", "/home/a\x7f", false},
      {"C1 control U+0085", "/home/a\xc2\x85", false},
      {"C1 control U+009F", "/home/a\xc2\x9f", false},
      {"U+00A0 is no control", "/home/a\xc2\xa0", true},
      {"space", "/home/user/my project", true},
      {"Chinese letters", "/home/用户/项目", true},
      {"ill-formed UTF-8", "/home/\xff", false},
      {"4096 bytes", "/" + std::string(4095, 'a'), true},
      {"4097 bytes", "/" + std::string(4096, 'a'), false},
  };
  for (const Row& row : rows) {
    auto r = validate_project_directory(row.path);
    EXPECT_EQ(r.ok(), row.ok) << row.comment;
    // A row that was wrongly accepted has already failed above and has no error to read.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, Kind::InvalidProjectDirectory) << row.comment;
    }
  }
}

TEST(BridgeRequestError, DisplayTexts) {
  const std::pair<Kind, const char*> rows[] = {
      {Kind::UnsupportedProtocol, "unsupported WSL bridge protocol version or request id"},
      {Kind::InvalidSessionName, "invalid task session name"},
      {Kind::ServiceSession, "the Tavrin service session cannot be controlled as a user task"},
      {Kind::InvalidProjectDirectory, "project directory must be an absolute Linux path"},
      {Kind::UnsupportedResumeCommand, "unsupported Agent resume command"},
      {Kind::PermissionModeNotApplicable, "Codex permission mode cannot be applied to this Agent"},
      {Kind::TerminalInputTooLarge, "terminal input is too large"},
      {Kind::ScreenLinesOutOfRange, "terminal screen line count is outside the supported range"},
      {Kind::ScrollbackLinesOutOfRange, "terminal scrollback line count is outside the supported range"},
      {Kind::ProcessLimitOutOfRange, "managed process snapshot limit is outside the supported range"},
      {Kind::WaitOutOfRange, "terminal change wait is outside the supported range"},
      {Kind::DimensionsOutOfRange, "terminal dimensions are outside the supported range"},
      {Kind::KeyDelayOutOfRange, "terminal key delay is outside the supported range"},
      {Kind::InvalidAttachmentStage, "attachment stage parameters are invalid"},
      {Kind::InvalidAttachmentChunk, "attachment stage chunk is invalid"},
      {Kind::InvalidPromptSubmission, "prompt submission parameters are invalid"},
  };
  // Together with the index check below, this makes the table cover each kind once and in enum
  // order; a new kind needs its row at the matching position.
  ASSERT_EQ(std::size(rows), kBridgeRequestErrorCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    BridgeRequestError e(rows[i].first);
    EXPECT_EQ(e.display(), rows[i].second);
  }
  // The debug form is the bare name of the kind, not the display sentence, and it survives the
  // conversion to AnyError.
  EXPECT_EQ(AnyError::from(BridgeRequestError(Kind::ServiceSession)).debug(), "ServiceSession");
}

// Looser than the project directory check: "/" and "/home/a/./b/" pass here and fail there. The
// 4096-byte limit and the refusal of NUL and line feed are common to both.
TEST(LinuxPath, IsTheLooseShapeEveryDoorAsks) {
  struct Row {
    const char* comment;
    std::string path;
    bool ok;
  };
  const Row rows[] = {
      {"root", "/", true},
      {"trailing slash and dot pieces are the strict check's", "/home/a/./b/", true},
      {"4096 bytes", "/" + std::string(4095, 'a'), true},
      {"empty", "", false},
      {"relative", "home/a", false},
      {"4097 bytes", "/" + std::string(4096, 'a'), false},
      {"NUL", std::string("/a\0b", 4), false},
      {"line feed", "/a\nb", false},
      {"carriage return", "/a\rb", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_linux_path(row.path), row.ok) << row.comment;
}

}  // namespace
}  // namespace dz
