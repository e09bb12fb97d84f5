// Data of the control messages for a task's terminal (live events,
// scrollback, input, keys, size) and for attachments and prompts. Included
// by messages.h; use that header.
//
// The messages carry values unchecked: base64url payloads, key names,
// terminal sizes and digests are checked where the message is handled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/json.h"
#include "control/message_type.h"

namespace dz::control {

// Equality compares the members, so a subscription from cursor 0 is not equal to one with no
// cursor.
struct SubscribeTerminal {
  static constexpr MessageType kType = MessageType::SubscribeTerminal;
  std::string task_id;
  std::optional<std::uint64_t> after_cursor;  // null when absent: holds nothing yet
  friend bool operator==(const SubscribeTerminal&, const SubscribeTerminal&) = default;
};

struct GetTerminalScrollback {
  static constexpr MessageType kType = MessageType::GetTerminalScrollback;
  std::string task_id;
  friend bool operator==(const GetTerminalScrollback&, const GetTerminalScrollback&) = default;
};

struct UnsubscribeTerminal {
  static constexpr MessageType kType = MessageType::UnsubscribeTerminal;
  std::string task_id;
  friend bool operator==(const UnsubscribeTerminal&, const UnsubscribeTerminal&) = default;
};

struct TerminalInput {
  static constexpr MessageType kType = MessageType::TerminalInput;
  std::string task_id;
  // Terminal input can be arbitrary bytes, which a JSON string cannot hold directly, so it travels
  // encoded. The three bytes 1B 5B 41, for example, become "G1tB".
  std::string bytes_base64;
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};

// Names a key where TerminalInput carries raw bytes, which leaves the choice of byte sequence to
// the receiving side.
struct TerminalKeyInput {
  static constexpr MessageType kType = MessageType::TerminalKeyInput;
  std::string task_id;
  std::string key;  // checked by parse_terminal_key where handled
  friend bool operator==(const TerminalKeyInput&, const TerminalKeyInput&) = default;
};

/// Part of the protocol; the desktop never sends it.
struct TerminalOutput {
  static constexpr MessageType kType = MessageType::TerminalOutput;
  std::string task_id;
  // Unsigned 64-bit like after_cursor in SubscribeTerminal, so a cursor taken from here fits there
  // without narrowing.
  std::uint64_t cursor = 0;
  std::string bytes_base64;
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};

struct TerminalEvent {
  static constexpr MessageType kType = MessageType::TerminalEvent;
  std::string task_id;
  std::uint64_t cursor = 0;
  std::string event_type;
  // Holds any JSON value, so its shape is not checked on reading; code that uses it must look at
  // the value's type first.
  json::Value data;  // required; a present null is a value
  friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;
};

// Carries a payload in pieces, with the cursor, index and count repeated in each one. The reader
// does not compare index with count, so whoever joins the pieces must check that the index is in
// range.
struct TerminalEventChunk {
  static constexpr MessageType kType = MessageType::TerminalEventChunk;
  std::string task_id;
  std::uint64_t cursor = 0;
  std::uint16_t chunk_index = 0;
  std::uint16_t chunk_count = 0;
  std::string payload_base64;
  friend bool operator==(const TerminalEventChunk&, const TerminalEventChunk&) = default;
};

struct TerminalScrollback {
  static constexpr MessageType kType = MessageType::TerminalScrollback;
  std::string task_id;
  std::string text;
  // Tells a receiver that text is incomplete, which the text itself cannot show.
  bool truncated = false;
  friend bool operator==(const TerminalScrollback&, const TerminalScrollback&) = default;
};

struct TerminalScrollbackChunk {
  static constexpr MessageType kType = MessageType::TerminalScrollbackChunk;
  std::string task_id;
  std::uint16_t chunk_index = 0;
  std::uint16_t chunk_count = 0;
  std::string payload_base64;
  bool truncated = false;
  friend bool operator==(const TerminalScrollbackChunk&, const TerminalScrollbackChunk&) = default;
};

// Both sizes start at 0 and are written unchanged, so a sender must fill in both; there is no way
// to send just the one that changed.
struct ResizeTerminal {
  static constexpr MessageType kType = MessageType::ResizeTerminal;
  std::string task_id;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeTerminal&, const ResizeTerminal&) = default;
};

// Opens the upload sequence. Size and digest are declared here, before any content, and are not
// repeated in CommitAttachment, so the receiver has to remember them until the upload ends.
struct BeginAttachment {
  static constexpr MessageType kType = MessageType::BeginAttachment;
  std::string task_id;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  friend bool operator==(const BeginAttachment&, const BeginAttachment&) = default;
};

// From here on the upload is named by upload_id alone: chunks, progress and commit carry no
// task_id, so the receiver must keep the link between the two.
struct AttachmentUploadReady {
  static constexpr MessageType kType = MessageType::AttachmentUploadReady;
  std::string upload_id;
  std::uint32_t chunk_bytes = 0;
  std::uint16_t ack_interval = 0;
  friend bool operator==(const AttachmentUploadReady&, const AttachmentUploadReady&) = default;
};

struct AttachmentChunk {
  static constexpr MessageType kType = MessageType::AttachmentChunk;
  std::string upload_id;
  // Sixteen bits give indices 0 to 65535. With chunk_bytes at 1024, for example, an upload can
  // address at most 65536 * 1024 bytes, which is 64 MiB.
  std::uint16_t chunk_index = 0;
  std::string payload_base64;
  friend bool operator==(const AttachmentChunk&, const AttachmentChunk&) = default;
};

struct AttachmentProgress {
  static constexpr MessageType kType = MessageType::AttachmentProgress;
  std::string upload_id;
  std::uint16_t next_chunk_index = 0;
  // As wide as size_bytes in BeginAttachment, so any declared size can be reported back in full.
  std::uint64_t received_bytes = 0;
  friend bool operator==(const AttachmentProgress&, const AttachmentProgress&) = default;
};

struct CommitAttachment {
  static constexpr MessageType kType = MessageType::CommitAttachment;
  std::string upload_id;
  friend bool operator==(const CommitAttachment&, const CommitAttachment&) = default;
};

// Swaps the temporary upload_id for an attachment_id, the kind of identifier SubmitPrompt lists.
// It does not repeat the upload_id; name and size_bytes are what it shares with BeginAttachment.
struct AttachmentReady {
  static constexpr MessageType kType = MessageType::AttachmentReady;
  std::string attachment_id;
  std::string name;
  std::string kind;  // "image" or "document"
  std::string mime;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const AttachmentReady&, const AttachmentReady&) = default;
};

struct SubmitPrompt {
  static constexpr MessageType kType = MessageType::SubmitPrompt;
  std::string task_id;
  std::string text;
  std::vector<std::string> attachment_ids;  // required, may be empty
  friend bool operator==(const SubmitPrompt&, const SubmitPrompt&) = default;
};

}  // namespace dz::control
