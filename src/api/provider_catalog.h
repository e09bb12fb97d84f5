// The agent provider catalog: for each supported coding agent, how the
// desktop client and the phones present it (names, installation, sign-in,
// history source, resume examples) and which of its slash commands a phone
// may send with one tap.
//
// Constant data, built anew on every call; nothing here changes at run
// time. The terminal routes write the entries into their answers (in field
// order for GET "/api/status"; GET "/api/sessions" writes the same with
// json::Writer::Keys::Sorted, every object's keys in ascending byte order);
// the input route asks `is_mobile_slash_command`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "control/enums.h"
#include "control/json.h"

namespace dz::api {

/// One slash command a phone may send with one tap. `mode`, `pager` and
/// `confirm` are presentation hints for the client applications; the
/// daemon itself only compares `command`.
struct MobileAction {
  std::string_view identifier;  // key in "mobileActions"
  std::string_view command;
  std::string_view mode;  // "direct" or "interactive"
  bool pager = false;
  bool confirm = false;
};

struct ProviderCatalogEntry {
  AgentProvider id = AgentProvider::Codex;
  std::string_view label;
  std::string_view full_name;
  std::string_view docs_url;
  std::string_view install_command;
  std::string_view install_method;  // "npm", "native" or "script"
  std::uint8_t minimum_node_major = 18;
  std::string_view minimum_node_version;
  std::string_view auth_label;
  std::string_view auth_hint;
  std::string_view login_mode;  // "browser" or "in-session"
  bool structured_history = false;
  std::string_view history_label;
  std::string_view history_mode;  // "structured-preferred" or "terminal-stream"
  std::span<const std::string_view> resume_examples;
  /// Ascending by identifier.
  std::span<const MobileAction> mobile_actions;
};

ProviderCatalogEntry provider_catalog_entry(AgentProvider provider);
/// codex, claude, kimi, qwen.
std::array<ProviderCatalogEntry, 4> provider_catalog();

/// True when `text` is exactly the command of one of the provider's mobile
/// actions. Byte for byte: no case folding, no prefix, no arguments; a text
/// with leading or trailing Unicode white space is refused, not trimmed.
bool is_mobile_slash_command(AgentProvider provider, std::string_view text);

/// The entry as an object in field order ("id" ... "mobileActions"); inside
/// an action "command", "mode", then "pager" and "confirm" only when true.
void write_provider_catalog_entry_json(const ProviderCatalogEntry& entry, json::Writer& w);
/// The four entries as an array in catalog order, each as above.
void write_provider_catalog_json(json::Writer& w);


}  // namespace dz::api
