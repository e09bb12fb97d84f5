/*
 * Checks how a folder path becomes a project name for display and a unique session name. The
 * display name keeps the last path component nearly as written, while the session name is a
 * provider prefix plus a lower-case ASCII slug. The set of taken names is passed in by the caller,
 * so the choice depends on the arguments alone and the tests need no store.
 */
#include "task_launch/session_naming.h"

#include <gtest/gtest.h>

#include <regex>

namespace dz {
namespace {

TEST(SessionNaming, DefaultProjectNameIsTheLastComponent) {
  struct Case {
    std::string dir, name;
  } cases[] = {
      {"/home/u/My Project!", "My Project!"},
      {"/home/u/proj/", "proj"},           // a trailing separator is ignored
      {"C:\\Users\\u\\proj", "proj"},      // backslashes separate too
      {"/home/u/..", "workspace"},
      {"///", "workspace"},
      {"/", "workspace"},
      {"/srv/" + std::string(130, 'x'), std::string(120, 'x')},
      {"/srv/" + std::string(130, 'x').replace(0, 3, "你"), "你" + std::string(119, 'x')},  // characters, not bytes
  };
  // In the last case one character of three bytes replaces three x's, leaving 128 characters. The
  // cut at 120 keeps it and 119 x's, which is 122 bytes.
  for (const Case& c : cases) EXPECT_EQ(default_project_name(c.dir), c.name) << c.dir;
}

TEST(SessionNaming, SlugAndNameFollowTheFolder) {
  const std::set<std::string> none;
  struct Case {
    const char* what;
    AgentProvider provider;
    std::string dir, name;
  } cases[] = {
      {"punctuation collapses", AgentProvider::Codex, "/p/My Project!", "codex-my-project"},
      {"no second prefix", AgentProvider::Codex, "/p/codex-tools", "codex-tools"},
      {"another provider's prefix", AgentProvider::Claude, "/p/codex-tools", "claude-codex-tools"},
      {"full lower-case mapping", AgentProvider::Kimi, "/p/\u0130STANBUL \u212Aey", "kimi-i-stanbul-key"},
      {"leading and trailing junk", AgentProvider::Qwen, "/p/--__Ab--", "qwen-ab"},
  };
  // U+0130 lower-cases to "i" plus a combining dot, and that non-ASCII dot becomes the "-" in
  // "i-stanbul". U+212A, the Kelvin sign, lower-cases to a plain "k".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_session_name(c.provider, c.dir, none), c.name);
  }
  EXPECT_EQ(session_slug(std::string(100, 'a')).size(), 56u);
  EXPECT_EQ(session_slug(std::string(55, 'a') + "!b"), std::string(55, 'a'));  // a cut that ends in "-" loses it
}

TEST(SessionNaming, FolderWithoutAsciiGetsAStableHashedName) {
  const std::set<std::string> none;
  auto name = choose_session_name(AgentProvider::Codex, "/home/u/项目", none);
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("codex-workspace-[0-9a-f]{8}"))) << *name;
  EXPECT_EQ(choose_session_name(AgentProvider::Codex, "/home/u/项目", none), name);
  // The last component is the same and the parent differs, so the hash has to cover more than the
  // folder's own name.
  EXPECT_NE(choose_session_name(AgentProvider::Codex, "/home/v/项目", none), name);
}

TEST(SessionNaming, SuffixesRunFromTwoToNineHundredNinetyNine) {
  std::set<std::string> taken = {"codex-x"};
  EXPECT_EQ(choose_session_name(AgentProvider::Codex, "/p/x", taken), "codex-x-2");
  taken.insert("codex-x-2");
  taken.insert("codex-x-4");
  // The lowest free number wins: 3 fills the gap between 2 and 4.
  EXPECT_EQ(choose_session_name(AgentProvider::Codex, "/p/x", taken), "codex-x-3");
  for (int n = 2; n <= 999; ++n) taken.insert("codex-x-" + std::to_string(n));
  EXPECT_EQ(choose_session_name(AgentProvider::Codex, "/p/x", taken), std::nullopt);
  // Comparison is exact: another case is another name.
  EXPECT_EQ(choose_session_name(AgentProvider::Codex, "/p/x", {"Codex-x"}), "codex-x");

  // Long names: the base keeps 72 characters and every name stays within 76.
  const std::string dir = "/p/" + std::string(100, 'a');
  auto base = choose_session_name(AgentProvider::Claude, dir, {});
  ASSERT_TRUE(base);
  // "claude-" is 7 characters and the slug is capped at 56. The resulting 63 leave room for "-2"
  // without cutting the base.
  EXPECT_EQ(base->size(), 7u + 56u);
  auto suffixed = choose_session_name(AgentProvider::Claude, dir, {*base});
  EXPECT_EQ(suffixed, *base + "-2");
}

}  // namespace
}  // namespace dz
