/*
 * Pins the JSON text of the provider catalog and the slash commands each provider accepts. The
 * first test compares the entry writer's output byte for byte with literal text, then reuses the
 * same literals for the whole list. The second runs the same writer function with sorted keys and
 * compares parsed values, then checks the key order by position. The third asks
 * is_mobile_slash_command about pairs of provider and text. The tests share no state, so a changed
 * catalog text has to be changed in the literals, and in the command rows if a command is
 * affected.
 */
#include "api/provider_catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace dz::api {
namespace {

// Uses the writer's default key mode, so members come out in the order the entry writer emits
// them, which is the order of the literals below.
std::string entry_json(const ProviderCatalogEntry& entry) {
  std::string out;
  json::Writer w(out);
  write_provider_catalog_entry_json(entry, w);
  return out;
}

// Every text of the catalog, once: each entry as the status route writes it.
TEST(ProviderCatalog, EveryEntryFieldByField) {
  // The rows stand in catalog order, because the loop compares by index. Adjacent raw literals
  // join with nothing between them, so a split may fall anywhere; only the comma after a closing
  // quote ends a row. Losing that comma would merge two providers into one string and leave the
  // array a row short.
  const std::string expected[] = {
      R"({"id":"codex","label":"Codex","fullName":"OpenAI Codex CLI","executable":"codex",)"
      R"("docsUrl":"https://developers.openai.com/codex/cli","installCommand":"npm install -g @openai/codex",)"
      R"("installMethod":"npm","minimumNodeMajor":18,"minimumNodeVersion":"18.0.0","authLabel":"ChatGPT 登录",)"
      R"("authHint":"由 OpenAI Codex 官方程序完成浏览器登录，Tavrin 不接触密码。","loginMode":"browser",)"
      R"("structuredHistory":true,"historyLabel":"Codex app-server 结构化历史","historyMode":"structured-preferred",)"
      R"("resumeExamples":["codex resume","codex resume --last","codex resume --all","codex resume <会话ID>"],)"
      R"("mobileActions":{"compact":{"command":"/compact","mode":"direct"},)"
      R"("diff":{"command":"/diff","mode":"interactive","pager":true},"fast":{"command":"/fast","mode":"direct"},)"
      R"("model":{"command":"/model","mode":"interactive"},"new":{"command":"/new","mode":"direct","confirm":true},)"
      R"("permissions":{"command":"/permissions","mode":"interactive"},"plan":{"command":"/plan","mode":"direct"},)"
      R"("review":{"command":"/review","mode":"interactive"},"status":{"command":"/status","mode":"direct"},)"
      R"("usage":{"command":"/usage","mode":"interactive"}}})",

      R"({"id":"claude","label":"Claude Code","fullName":"Anthropic Claude Code CLI","executable":"claude",)"
      R"("docsUrl":"https://docs.claude.com/en/docs/claude-code/overview",)"
      R"("installCommand":"curl -fsSL https://claude.ai/install.sh | bash","installMethod":"native",)"
      R"("minimumNodeMajor":18,"minimumNodeVersion":"18.0.0","authLabel":"Claude 登录",)"
      R"("authHint":"由 Anthropic Claude Code 官方程序完成登录，Tavrin 不接触密码或 API Key。",)"
      R"("loginMode":"in-session","structuredHistory":false,"historyLabel":"实时终端历史",)"
      R"("historyMode":"terminal-stream",)"
      R"("resumeExamples":["claude --continue","claude --resume","claude --resume <会话ID>"],)"
      R"("mobileActions":{"compact":{"command":"/compact","mode":"direct"},)"
      R"("context":{"command":"/context","mode":"direct"},"diff":{"command":"/diff","mode":"interactive"},)"
      R"("doctor":{"command":"/doctor","mode":"direct"},"model":{"command":"/model","mode":"interactive"},)"
      R"("new":{"command":"/clear","mode":"direct","confirm":true},)"
      R"("permissions":{"command":"/permissions","mode":"interactive"},"plan":{"command":"/plan","mode":"direct"},)"
      R"("review":{"command":"/review","mode":"direct"},"status":{"command":"/status","mode":"interactive"}}})",

      R"({"id":"kimi","label":"Kimi","fullName":"Kimi Code CLI","executable":"kimi",)"
      R"("docsUrl":"https://moonshotai.github.io/kimi-cli/",)"
      R"("installCommand":"curl -fsSL https://code.kimi.com/install.sh | bash","installMethod":"script",)"
      R"("minimumNodeMajor":18,"minimumNodeVersion":"18.0.0","authLabel":"Kimi 登录",)"
      R"("authHint":"由 Kimi 官方程序完成登录，Tavrin 不接触密码或 API Key。","loginMode":"browser",)"
      R"("structuredHistory":false,"historyLabel":"实时终端历史","historyMode":"terminal-stream",)"
      R"("resumeExamples":["kimi --continue","kimi --session","kimi --session <会话ID>"],)"
      R"("mobileActions":{"compact":{"command":"/compact","mode":"direct"},)"
      R"("model":{"command":"/model","mode":"interactive"},"new":{"command":"/new","mode":"direct","confirm":true},)"
      R"("sessions":{"command":"/sessions","mode":"interactive"}}})",

      R"({"id":"qwen","label":"Qwen","fullName":"Qwen Code CLI","executable":"qwen",)"
      R"("docsUrl":"https://qwenlm.github.io/qwen-code-docs/",)"
      R"("installCommand":"curl -fsSL https://qwen-code-assets.oss-cn-hangzhou.aliyuncs.com/installation/)"
      R"(install-qwen.sh | bash -s -- --method standalone --no-modify-path","installMethod":"script",)"
      R"("minimumNodeMajor":18,"minimumNodeVersion":"18.0.0","authLabel":"Qwen 模型服务配置",)"
      R"("authHint":"由 Qwen Code 官方程序完成模型服务配置，Tavrin 不接触密码或 API Key。",)"
      R"("loginMode":"in-session","structuredHistory":false,"historyLabel":"实时终端历史",)"
      R"("historyMode":"terminal-stream","resumeExamples":["qwen --continue","qwen --resume","qwen --resume <会话ID>"],)"
      R"("mobileActions":{"compact":{"command":"/compress","mode":"direct"},)"
      R"("doctor":{"command":"/doctor","mode":"direct"},"model":{"command":"/model","mode":"interactive"},)"
      R"("new":{"command":"/clear","mode":"direct","confirm":true},"status":{"command":"/status","mode":"direct"}}})",
  };
  const auto catalog = provider_catalog();
  // Has to stop the test on a mismatch: the loop indexes the expected rows by catalog position,
  // and a fifth entry would read past their end.
  ASSERT_EQ(catalog.size(), 4u);
  std::string all = "[";
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(entry_json(catalog[i]), expected[i]) << i;
    // Looking the entry up by its own id must lead back to the same text, which catches a lookup
    // that returns another provider's row.
    EXPECT_EQ(entry_json(provider_catalog_entry(catalog[i].id)), expected[i]) << i;
    // The separator goes before every row but the first: index 0 adds nothing and index 1 adds a
    // comma, so four rows give three commas and none trails.
    all += (i ? "," : "") + expected[i];
  }
  std::string written;
  json::Writer w(written);
  write_provider_catalog_json(w);
  // The list form may add only brackets and commas around the entry texts; any space or changed
  // order fails here even when each entry passed above.
  EXPECT_EQ(written, all + "]");
}

// The value form (the entry written with sorted keys) holds the same
// members, every object sorted by key.
TEST(ProviderCatalog, ValueFormSortsKeys) {
  // Differs from entry_json only in the key mode, so a difference between the two texts comes from
  // the ordering and not from another set of members.
  const auto sorted_json = [](const ProviderCatalogEntry& entry) {
    std::string out;
    json::Writer w(out, json::Writer::Keys::Sorted);
    write_provider_catalog_entry_json(entry, w);
    return out;
  };
  for (const ProviderCatalogEntry& entry : provider_catalog()) {
    std::string field_form = entry_json(entry);
    json::Reader r(field_form);
    auto parsed = r.read_value();
    // Both parses are asserted before use, since the comparison below dereferences the results and
    // a failed read has no value to give.
    ASSERT_TRUE(parsed.ok());
    std::string sorted_form = sorted_json(entry);
    json::Reader sorted_reader(sorted_form);
    auto value = sorted_reader.read_value();
    ASSERT_TRUE(value.ok()) << sorted_form;
    // The two texts list their members in different orders, so this passes only because value
    // equality does not depend on key order. It therefore proves equal content alone; the order is
    // checked separately below.
    EXPECT_EQ(*value, *parsed) << field_form;
  }
  // Codex is the entry to look at because it is the one with a pager member, next to the confirm
  // member on its new action.
  std::string out = sorted_json(provider_catalog_entry(AgentProvider::Codex));
  // Byte order, not field order: authHint precedes authLabel because H sorts before L, and
  // mobileActions follows the minimumNode keys because i sorts before o.
  const std::string_view keys[] = {"authHint",         "authLabel",         "docsUrl",        "executable",
                                   "fullName",         "historyLabel",      "historyMode",    "id",
                                   "installCommand",   "installMethod",     "label",          "loginMode",
                                   "minimumNodeMajor", "minimumNodeVersion", "mobileActions", "resumeExamples",
                                   "structuredHistory"};
  // Each search starts where the previous key was found. A key written too early lies before that
  // point, so the search misses it and the assertion names it.
  std::size_t at = 0;
  for (std::string_view key : keys) {
    // The quotes and the colon make the search match a whole member name, not part of a longer one
    // or a word inside a value.
    std::size_t found = out.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(out.find(R"("diff":{"command":"/diff","mode":"interactive","pager":true})"), std::string::npos);
  // Shows that sorting reaches nested objects: the default form writes confirm after mode, the
  // sorted form puts it between command and mode.
  EXPECT_NE(out.find(R"("new":{"command":"/new","confirm":true,"mode":"direct"})"), std::string::npos);
}

// What counts is the command text of the provider's actions, not the action's name. Claude's new
// action sends "/clear", so "/clear" passes for Claude and "/new" does not; Qwen's compact action
// likewise allows "/compress" and refuses "/compact".
TEST(ProviderCatalog, MobileSlashCommands) {
  constexpr auto codex = AgentProvider::Codex;
  constexpr auto claude = AgentProvider::Claude;
  constexpr auto kimi = AgentProvider::Kimi;
  constexpr auto qwen = AgentProvider::Qwen;
  struct Row {
    AgentProvider provider;
    std::string_view text;
    bool allowed;
  };
  // The match is exact: no trimming, no case folding, no arguments. "/stat" is only a prefix of a
  // command and "/status now" runs past one, so both are refused, as is a command with ASCII or
  // Unicode space at either end.
  const Row rows[] = {
      {claude, "/clear", true},      {claude, "/new", false},        {codex, "/new", true},
      {qwen, "/compact", false},     {qwen, "/compress", true},      {codex, "/diff", true},
      {claude, "/diff", true},       {kimi, "/diff", false},         {qwen, "/diff", false},
      {kimi, "/sessions", true},     {codex, "/sessions", false},    {codex, "/fast", true},
      {claude, "/fast", false},      {codex, "/usage", true},        {kimi, "/usage", false},
      {claude, "/context", true},    {codex, "/context", false},     {claude, "/doctor", true},
      {qwen, "/doctor", true},       {codex, "/doctor", false},      {codex, "/status", true},
      {codex, "/status ", false},    {codex, " /status", false},     {codex, "/Status", false},
      {codex, "/status\n", false},   {codex, "\u3000/status", false},  // ideographic space
      {codex, "/status\u00a0", false},                                 // no-break space
      {codex, "", false},            {codex, "/stat", false},        {codex, "/status now", false},
      {codex, "status", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_mobile_slash_command(row.provider, row.text), row.allowed)
        << wire_name(row.provider) << " " << row.text;
  }
}

}  // namespace
}  // namespace dz::api
