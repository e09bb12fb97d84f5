/*
 * Keeps one constant record per agent and serves it as a copy, as a list, as a slash command check
 * and as JSON. The check looks an agent up and scans its action table, while the list writer walks
 * the catalog and writes the same tables out, so an edit to a table changes both what is accepted
 * and what is published. The records are compile-time constants, so calls need no particular
 * order.
 */
#include "api/provider_catalog.h"

#include <string>

#include "control/unicode_text.h"

namespace dz::api {

namespace {

// The lowest Node.js release the client checks for before it offers an
// installation; the same for every agent.
constexpr std::uint8_t kMinimumNodeMajor = 18;
// Written to the JSON beside the major number and not derived from it, so the two must be changed
// together: 18 goes with "18.0.0".
constexpr std::string_view kMinimumNodeVersion = "18.0.0";
// This label and the mode below go with a false structured history flag; kCodex, the one entry
// with true, has its own pair.
constexpr std::string_view kTerminalHistoryLabel = "实时终端历史";
constexpr std::string_view kTerminalStream = "terminal-stream";

// The angle-bracket part is display text for the user to replace with a session ID, so that
// example does not run as it stands.
constexpr std::string_view kCodexResume[] = {"codex resume", "codex resume --last", "codex resume --all",
                                             "codex resume <会话ID>"};
constexpr std::string_view kClaudeResume[] = {"claude --continue", "claude --resume", "claude --resume <会话ID>"};
constexpr std::string_view kKimiResume[] = {"kimi --continue", "kimi --session", "kimi --session <会话ID>"};
constexpr std::string_view kQwenResume[] = {"qwen --continue", "qwen --resume", "qwen --resume <会话ID>"};

// Each table in ascending identifier order, the order they are written in.
constexpr MobileAction kCodexActions[] = {
    {"compact", "/compact", "direct"},
    {"diff", "/diff", "interactive", true},
    {"fast", "/fast", "direct"},
    {"model", "/model", "interactive"},
    {"new", "/new", "direct", false, true},
    {"permissions", "/permissions", "interactive"},
    {"plan", "/plan", "direct"},
    {"review", "/review", "interactive"},
    {"status", "/status", "direct"},
    {"usage", "/usage", "interactive"},
};
// Identifiers are shared between agents while the command and mode are each agent's own: "new" is
// "/clear" here but "/new" for kCodex, and "review" is direct here but interactive there.
constexpr MobileAction kClaudeActions[] = {
    {"compact", "/compact", "direct"},
    {"context", "/context", "direct"},
    {"diff", "/diff", "interactive"},
    {"doctor", "/doctor", "direct"},
    {"model", "/model", "interactive"},
    {"new", "/clear", "direct", false, true},
    {"permissions", "/permissions", "interactive"},
    {"plan", "/plan", "direct"},
    {"review", "/review", "direct"},
    {"status", "/status", "interactive"},
};
constexpr MobileAction kKimiActions[] = {
    {"compact", "/compact", "direct"},
    {"model", "/model", "interactive"},
    {"new", "/new", "direct", false, true},
    {"sessions", "/sessions", "interactive"},
};
// "compact" stands for "/compress" in this table, so code that builds a command from the
// identifier would get it wrong.
constexpr MobileAction kQwenActions[] = {
    {"compact", "/compress", "direct"},
    {"doctor", "/doctor", "direct"},
    {"model", "/model", "interactive"},
    {"new", "/clear", "direct", false, true},
    {"status", "/status", "direct"},
};

// Documentation and install sources are each agent maker's own.
constexpr ProviderCatalogEntry kCodex{
    AgentProvider::Codex,
    "Codex",
    "OpenAI Codex CLI",
    "https://developers.openai.com/codex/cli",
    "npm install -g @openai/codex",
    "npm",
    kMinimumNodeMajor,
    kMinimumNodeVersion,
    "ChatGPT 登录",
    "由 OpenAI Codex 官方程序完成浏览器登录，Tavrin 不接触密码。",
    "browser",
    true,
    "Codex app-server 结构化历史",
    "structured-preferred",
    kCodexResume,
    kCodexActions,
};
constexpr ProviderCatalogEntry kClaude{
    AgentProvider::Claude,
    "Claude Code",
    "Anthropic Claude Code CLI",
    "https://docs.claude.com/en/docs/claude-code/overview",
    "curl -fsSL https://claude.ai/install.sh | bash",
    "native",
    kMinimumNodeMajor,
    kMinimumNodeVersion,
    "Claude 登录",
    "由 Anthropic Claude Code 官方程序完成登录，Tavrin 不接触密码或 API Key。",
    "in-session",
    false,
    kTerminalHistoryLabel,
    kTerminalStream,
    kClaudeResume,
    kClaudeActions,
};
constexpr ProviderCatalogEntry kKimi{
    AgentProvider::Kimi,
    "Kimi",
    "Kimi Code CLI",
    "https://moonshotai.github.io/kimi-cli/",
    "curl -fsSL https://code.kimi.com/install.sh | bash",
    "script",
    kMinimumNodeMajor,
    kMinimumNodeVersion,
    "Kimi 登录",
    "由 Kimi 官方程序完成登录，Tavrin 不接触密码或 API Key。",
    "browser",
    false,
    kTerminalHistoryLabel,
    kTerminalStream,
    kKimiResume,
    kKimiActions,
};
// The install command is two adjacent literals joined into one string; the space that opens the
// second keeps the URL apart from the pipe.
constexpr ProviderCatalogEntry kQwen{
    AgentProvider::Qwen,
    "Qwen",
    "Qwen Code CLI",
    "https://qwenlm.github.io/qwen-code-docs/",
    "curl -fsSL https://qwen-code-assets.oss-cn-hangzhou.aliyuncs.com/installation/install-qwen.sh"
    " | bash -s -- --method standalone --no-modify-path",
    "script",
    kMinimumNodeMajor,
    kMinimumNodeVersion,
    "Qwen 模型服务配置",
    "由 Qwen Code 官方程序完成模型服务配置，Tavrin 不接触密码或 API Key。",
    "in-session",
    false,
    kTerminalHistoryLabel,
    kTerminalStream,
    kQwenResume,
    kQwenActions,
};

}  // namespace

// The switch has no default label, so compilers that warn about unhandled enumerators can point
// here when a provider is added. A value outside the four cases gets the kCodex record.
ProviderCatalogEntry provider_catalog_entry(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::Codex: return kCodex;
    case AgentProvider::Claude: return kClaude;
    case AgentProvider::Kimi: return kKimi;
    case AgentProvider::Qwen: return kQwen;
  }
  return kCodex;
}

// The list order is the order of the JSON array. A fifth agent needs the size here raised as well
// as a case in the switch above.
std::array<ProviderCatalogEntry, 4> provider_catalog() { return {kCodex, kClaude, kKimi, kQwen}; }

// Matches a whole command exactly, case included: "/plan" passes for kClaude, while "/Plan",
// "/plan x" and empty text do not. The command is compared and not the identifier, so kClaude
// accepts "/clear" and refuses "/new".
bool is_mobile_slash_command(AgentProvider provider, std::string_view text) {
  // Padded text is refused, not trimmed and then accepted.
  if (trim_unicode_white_space(text).size() != text.size()) return false;
  // The loop binds to a member of the returned temporary, which keeps that whole copy alive until
  // the loop ends.
  for (const MobileAction& action : provider_catalog_entry(provider).mobile_actions) {
    if (action.command == text) return true;
  }
  return false;
}

// Writes one complete JSON object, so it fits wherever the writer expects a value, such as an
// array element.
void write_provider_catalog_entry_json(const ProviderCatalogEntry& e, json::Writer& w) {
  const auto field = [&w](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
  };
  w.begin_object();
  field("id", wire_name(e.id));
  field("label", e.label);
  field("fullName", e.full_name);
  // Same source as "id": the wire name doubles as the program name, so renaming one on the wire
  // renames the other.
  field("executable", wire_name(e.id));
  field("docsUrl", e.docs_url);
  field("installCommand", e.install_command);
  field("installMethod", e.install_method);
  w.key("minimumNodeMajor");
  w.u64(e.minimum_node_major);
  field("minimumNodeVersion", e.minimum_node_version);
  field("authLabel", e.auth_label);
  field("authHint", e.auth_hint);
  field("loginMode", e.login_mode);
  w.key("structuredHistory");
  w.boolean(e.structured_history);
  field("historyLabel", e.history_label);
  field("historyMode", e.history_mode);
  w.key("resumeExamples");
  w.begin_array();
  for (std::string_view example : e.resume_examples) w.string(example);
  w.end_array();
  w.key("mobileActions");
  // An object keyed by identifier, not an array, so identifiers must be unique within a table or
  // the same key would be written twice.
  w.begin_object();
  for (const MobileAction& a : e.mobile_actions) {
    w.key(a.identifier);
    w.begin_object();
    field("command", a.command);
    field("mode", a.mode);
    // Both flags are written only when true, and a reader takes a missing one as false: kCodex's
    // "plan" comes out as {"command":"/plan","mode":"direct"}.
    if (a.pager) {
      w.key("pager");
      w.boolean(true);
    }
    if (a.confirm) {
      w.key("confirm");
      w.boolean(true);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

void write_provider_catalog_json(json::Writer& w) {
  w.begin_array();
  for (const ProviderCatalogEntry& entry : provider_catalog()) write_provider_catalog_entry_json(entry, w);
  w.end_array();
}

}  // namespace dz::api
