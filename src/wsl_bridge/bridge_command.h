// BridgeRequest and the 22 BridgeCommand variants, with their JSON.
//
// The daemon writes requests (write_bridge_request_json) as one compact line
// each, byte for byte as the bridge expects; the bridge program reads them
// back (read_bridge_request). Plain values; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/json.h"
#include "control/task_records.h"
#include "platform/out_of_line_variant.h"

namespace dz::wsl_bridge {

namespace command {
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Capabilities {
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
struct GetHomeDirectory {
  friend bool operator==(const GetHomeDirectory&, const GetHomeDirectory&) = default;
};
struct ListSessions {
  friend bool operator==(const ListSessions&, const ListSessions&) = default;
};
struct HasSession {
  std::string session;
  friend bool operator==(const HasSession&, const HasSession&) = default;
};
struct StartSession {
  TaskSpec spec;
  friend bool operator==(const StartSession&, const StartSession&) = default;
};
struct StopSession {
  std::string session;
  friend bool operator==(const StopSession&, const StopSession&) = default;
};
struct CaptureScreen {
  std::string session;
  std::uint16_t lines = 0;
  friend bool operator==(const CaptureScreen&, const CaptureScreen&) = default;
};
struct CaptureScrollback {
  std::string session;
  std::uint16_t max_lines = 0;
  friend bool operator==(const CaptureScrollback&, const CaptureScrollback&) = default;
};
struct ManagedProcessTree {
  std::string session;
  std::uint16_t limit = 0;
  friend bool operator==(const ManagedProcessTree&, const ManagedProcessTree&) = default;
};
struct WaitForChange {
  std::string session;
  std::uint64_t after_sequence = 0;
  std::uint16_t wait_ms = 0;
  friend bool operator==(const WaitForChange&, const WaitForChange&) = default;
};
struct SendText {
  std::string session;
  std::string text;
  bool submit = false;
  bool bracketed_paste = false;
  std::uint8_t key_delay_ms = 0;
  friend bool operator==(const SendText&, const SendText&) = default;
};
/// `key` is a terminal key name ("enter", "ctrl_c", ...). The wire carries
/// the name; the bridge checks it against its own table.
struct SendKey {
  std::string session;
  std::string key;
  friend bool operator==(const SendKey&, const SendKey&) = default;
};
struct Resize {
  std::string session;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct PreparePrompt {
  std::string submission_id;
  std::string session;
  std::vector<std::string> codex_image_attachment_ids;
  std::string prompt;
  friend bool operator==(const PreparePrompt&, const PreparePrompt&) = default;
};
struct CommitPrompt {
  std::string submission_id;
  std::string session;
  friend bool operator==(const CommitPrompt&, const CommitPrompt&) = default;
};
struct AbortPrompt {
  std::string submission_id;
  friend bool operator==(const AbortPrompt&, const AbortPrompt&) = default;
};
struct BeginAttachmentStage {
  std::string attachment_id;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  friend bool operator==(const BeginAttachmentStage&, const BeginAttachmentStage&) = default;
};
struct WriteAttachmentStage {
  std::string attachment_id;
  std::uint16_t chunk_index = 0;
  std::string payload_base64;
  friend bool operator==(const WriteAttachmentStage&, const WriteAttachmentStage&) = default;
};
struct CommitAttachmentStage {
  std::string attachment_id;
  friend bool operator==(const CommitAttachmentStage&, const CommitAttachmentStage&) = default;
};
struct AbortAttachmentStage {
  std::string attachment_id;
  friend bool operator==(const AbortAttachmentStage&, const AbortAttachmentStage&) = default;
};
struct Detach {
  std::string session;
  friend bool operator==(const Detach&, const Detach&) = default;
};
}  // namespace command

/// The variant's index is the command's number on the wire table.
using BridgeCommandVariant =
    std::variant<command::Ping, command::Capabilities, command::GetHomeDirectory, command::ListSessions,
                 command::HasSession, command::StartSession, command::StopSession, command::CaptureScreen,
                 command::CaptureScrollback, command::ManagedProcessTree, command::WaitForChange,
                 command::SendText, command::SendKey, command::Resize, command::PreparePrompt,
                 command::CommitPrompt, command::AbortPrompt, command::BeginAttachmentStage,
                 command::WriteAttachmentStage, command::CommitAttachmentStage,
                 command::AbortAttachmentStage, command::Detach>;

/// One command (copies, moves and destruction compiled in bridge_command.cc).
using BridgeCommand = OutOfLineVariant<BridgeCommandVariant>;

inline constexpr std::array<std::string_view, 22> kBridgeCommandNames{
    "ping",
    "capabilities",
    "get_home_directory",
    "list_sessions",
    "has_session",
    "start_session",
    "stop_session",
    "capture_screen",
    "capture_scrollback",
    "managed_process_tree",
    "wait_for_change",
    "send_text",
    "send_key",
    "resize",
    "prepare_prompt",
    "commit_prompt",
    "abort_prompt",
    "begin_attachment_stage",
    "write_attachment_stage",
    "commit_attachment_stage",
    "abort_attachment_stage",
    "detach",
};
static_assert(std::variant_size_v<BridgeCommandVariant> == kBridgeCommandNames.size());

inline std::string_view command_name(const BridgeCommand& c) { return kBridgeCommandNames[c.index()]; }

struct BridgeRequest {
  std::string protocol;
  std::string id;
  BridgeCommand command;

  friend bool operator==(const BridgeRequest&, const BridgeRequest&) = default;
};

/// A request with the protocol identifier and a fresh UUID version 4 id.
BridgeRequest new_bridge_request(BridgeCommand command);

/// Appends the compact JSON of a request: keys protocol, id, command; the
/// command as {"type":name} or {"type":name,"data":{...}} with every data
/// field present in table order. Cannot fail.
void write_bridge_request_json(const BridgeRequest& request, std::string& out);
void write_bridge_command_json(const BridgeCommand& command, json::Writer& w);

/// Reads one request line as the bridge program does: an object with exactly
/// the keys protocol, id and command (others skipped), the command as
/// {"type","data"} in either order. Strict about types, integer widths and
/// duplicate keys; only white space may follow. The protocol and id values
/// are returned as read; checking them is the caller's business.
json::ReadResult<BridgeRequest> read_bridge_request(std::string_view line);

/// Best-effort recovery of a request's id from a line that read_bridge_request
/// refused, so that the refusal can still be answered; empty when the line is
/// not an object with a text "id".
std::string salvage_request_id(std::string_view line);

}  // namespace dz::wsl_bridge
