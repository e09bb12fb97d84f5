// BridgeResponse, BridgeFailure and the 19 BridgePayload kinds, with their JSON.
//
// The bridge program writes replies (write_bridge_response_json); the daemon
// reads each line strictly (read_bridge_response): any order of keys, unknown
// keys skipped except in BridgeManagedProcess, duplicates refused, exact
// integer widths, array forms, and a payload's "data" that may come before
// its "type". A refused line yields nothing. Plain values; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/enums.h"
#include "control/json.h"
#include "platform/out_of_line_variant.h"

namespace dz::wsl_bridge {

/// One tmux session of a `sessions` reply.
struct BridgeSession {
  std::string session;
  std::int64_t created_at_seconds = 0;
  std::uint32_t attached_clients = 0;
  std::string working_directory;
  std::string current_command;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const BridgeSession&, const BridgeSession&) = default;
};

/// One process of a task's process tree.
struct BridgeManagedProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string command;
  std::string args;
  std::string stat;
  std::uint64_t elapsed_seconds = 0;
  std::string working_directory;

  friend bool operator==(const BridgeManagedProcess&, const BridgeManagedProcess&) = default;
};

namespace payload {
struct Pong {
  std::string version;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Capabilities {
  std::string tmux_version;
  std::vector<AgentProvider> providers;
  std::uint64_t max_input_bytes = 0;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
struct HomeDirectory {
  std::string path;
  friend bool operator==(const HomeDirectory&, const HomeDirectory&) = default;
};
struct Sessions {
  std::vector<BridgeSession> sessions;
  friend bool operator==(const Sessions&, const Sessions&) = default;
};
struct SessionState {
  std::string session;
  bool running = false;
  bool created = false;
  bool killed = false;
  friend bool operator==(const SessionState&, const SessionState&) = default;
};
struct Screen {
  std::string session;
  bool running = false;
  std::string text;
  friend bool operator==(const Screen&, const Screen&) = default;
};
struct Scrollback {
  std::string session;
  bool running = false;
  std::string text;
  std::uint32_t captured_lines = 0;
  bool truncated = false;
  friend bool operator==(const Scrollback&, const Scrollback&) = default;
};
struct ManagedProcesses {
  std::string session;
  std::vector<BridgeManagedProcess> processes;
  bool limited = false;
  friend bool operator==(const ManagedProcesses&, const ManagedProcesses&) = default;
};
struct SessionChanged {
  std::string session;
  std::uint64_t sequence = 0;
  bool changed = false;
  bool running = false;
  friend bool operator==(const SessionChanged&, const SessionChanged&) = default;
};
struct InputAccepted {
  std::string session;
  bool submitted = false;
  friend bool operator==(const InputAccepted&, const InputAccepted&) = default;
};
struct Resized {
  std::string session;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resized&, const Resized&) = default;
};
struct PromptPrepared {
  std::string submission_id;
  std::string session;
  friend bool operator==(const PromptPrepared&, const PromptPrepared&) = default;
};
struct PromptSubmitted {
  std::string submission_id;
  std::string session;
  friend bool operator==(const PromptSubmitted&, const PromptSubmitted&) = default;
};
struct PromptAborted {
  std::string submission_id;
  friend bool operator==(const PromptAborted&, const PromptAborted&) = default;
};
struct AttachmentStageReady {
  std::string attachment_id;
  std::uint64_t chunk_bytes = 0;
  friend bool operator==(const AttachmentStageReady&, const AttachmentStageReady&) = default;
};
struct AttachmentStageProgress {
  std::string attachment_id;
  std::uint16_t next_chunk_index = 0;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const AttachmentStageProgress&, const AttachmentStageProgress&) = default;
};
struct AttachmentStored {
  std::string attachment_id;
  std::string linux_path;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const AttachmentStored&, const AttachmentStored&) = default;
};
struct AttachmentStageAborted {
  std::string attachment_id;
  friend bool operator==(const AttachmentStageAborted&, const AttachmentStageAborted&) = default;
};
struct Detached {
  std::string session;
  std::uint64_t clients = 0;
  friend bool operator==(const Detached&, const Detached&) = default;
};
}  // namespace payload

/// The variant's index is the reply kind's number on the wire table.
using BridgePayloadVariant =
    std::variant<payload::Pong, payload::Capabilities, payload::HomeDirectory, payload::Sessions,
                 payload::SessionState, payload::Screen, payload::Scrollback, payload::ManagedProcesses,
                 payload::SessionChanged, payload::InputAccepted, payload::Resized, payload::PromptPrepared,
                 payload::PromptSubmitted, payload::PromptAborted, payload::AttachmentStageReady,
                 payload::AttachmentStageProgress, payload::AttachmentStored,
                 payload::AttachmentStageAborted, payload::Detached>;

/// One reply payload (copies, moves and destruction compiled in bridge_reply.cc).
using BridgePayload = OutOfLineVariant<BridgePayloadVariant>;

inline constexpr std::array<std::string_view, 19> kBridgePayloadNames{
    "pong",
    "capabilities",
    "home_directory",
    "sessions",
    "session_state",
    "screen",
    "scrollback",
    "managed_processes",
    "session_changed",
    "input_accepted",
    "resized",
    "prompt_prepared",
    "prompt_submitted",
    "prompt_aborted",
    "attachment_stage_ready",
    "attachment_stage_progress",
    "attachment_stored",
    "attachment_stage_aborted",
    "detached",
};
static_assert(std::variant_size_v<BridgePayloadVariant> == kBridgePayloadNames.size());

inline std::string_view payload_name(const BridgePayload& p) { return kBridgePayloadNames[p.index()]; }

/// Why the bridge refused a command.
struct BridgeFailure {
  std::string code;
  std::string message;
  bool retryable = false;

  friend bool operator==(const BridgeFailure&, const BridgeFailure&) = default;
};

/// The refusal used when a reply says ok false without an error record.
BridgeFailure new_bridge_failure(std::string code, std::string message, bool retryable);

/// One reply line.
struct BridgeResponse {
  std::string protocol;
  std::string id;
  bool ok = false;
  std::optional<BridgePayload> payload;
  std::optional<BridgeFailure> error;

  friend bool operator==(const BridgeResponse&, const BridgeResponse&) = default;
};

/// Reads one reply line (without its line end). Refuses the whole line on
/// any fault; the error text is for diagnostics only.
json::ReadResult<BridgeResponse> read_bridge_response(std::string_view line);

/// Appends a reply as compact JSON: protocol, id, ok, then "payload" and
/// "error" only when present. Texts are written as given, so the caller
/// must hand in valid UTF-8.
void write_bridge_response_json(const BridgeResponse& response, std::string& out);
void write_bridge_payload_json(const BridgePayload& payload, json::Writer& w);

}  // namespace dz::wsl_bridge
