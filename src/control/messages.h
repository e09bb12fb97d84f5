// ControlMessage: one message of the encrypted control channel.
//
// The variant's index is the MessageType (message_type.h); each alternative
// holds the message's data (declared in messages_devices.h, messages_queries.h and
// messages_terminal.h). Framing ({"type":..,"data":..}) lives in
// control_envelope.h; the data of each type is read and written here.
//
// Data rules shared by every type with fields: snake_case keys written in
// declaration order; on reading, keys in any order, unknown keys skipped,
// a repeated or missing required key refused, and the data must be an
// object (its array form is refused, while records inside it may still
// come as arrays).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "control/json.h"
#include "control/message_type.h"
#include "control/messages_devices.h"
#include "control/messages_queries.h"
#include "control/messages_terminal.h"
#include "platform/out_of_line_variant.h"

namespace dz::control {

using ControlMessageVariant = std::variant<
    Heartbeat,
    Acknowledge,
    DeviceApprovalRequest,
    ApproveDevice,
    RevokeDevice,
    DeleteDevice,
    DeviceStatusChanged,
    ResumeCredentialGranted,
    StartTask,
    LaunchTask,
    LaunchResumeTask,
    StopTask,
    OpenTask,
    GetTaskSnapshot,
    GetTaskMonitorStatus,
    TaskMonitorStatus,
    GetTaskCapabilities,
    TaskCapabilities,
    GetConversationHistory,
    ConversationHistoryPage,
    GetManagedProcessSnapshot,
    GetManagedProcessTreeSnapshot,
    ManagedProcessSnapshot,
    TaskRequestError,
    ListAgentHistory,
    ResumeAgentHistory,
    AgentHistorySnapshot,
    SubscribeTerminal,
    GetTerminalScrollback,
    UnsubscribeTerminal,
    CommandAccepted,
    TaskSnapshot,
    TerminalInput,
    TerminalKeyInput,
    TerminalOutput,
    TerminalEvent,
    TerminalEventChunk,
    TerminalScrollback,
    TerminalScrollbackChunk,
    ResizeTerminal,
    BeginAttachment,
    AttachmentUploadReady,
    AttachmentChunk,
    AttachmentProgress,
    CommitAttachment,
    AttachmentReady,
    SubmitPrompt,
    Error>;

// The variant's alternative at index i is the data type tagged with enum
// value i, checked entry by entry (a mismatch names its index): the enum and
// the variant cannot drift apart even while their counts agree.
template <std::size_t I>
struct VariantEntryFollowsMessageType {
  static_assert(static_cast<std::size_t>(std::variant_alternative_t<I, ControlMessageVariant>::kType) == I,
                "the ControlMessageVariant alternative at this index is not the type tagged with it");
  static constexpr bool value = true;
};
template <std::size_t... Is>
constexpr bool variant_follows_message_types(std::index_sequence<Is...>) {
  return (VariantEntryFollowsMessageType<Is>::value && ...);
}
static_assert(std::variant_size_v<ControlMessageVariant> == kMessageTypeCount);
static_assert(variant_follows_message_types(std::make_index_sequence<kMessageTypeCount>{}));

/// One message (copies, moves and destruction compiled in messages.cc).
using ControlMessage = OutOfLineVariant<ControlMessageVariant>;

inline MessageType message_type(const ControlMessage& m) { return static_cast<MessageType>(m.index()); }

/// Reads the data of a message of type `t` with the reader at the data
/// value (an object; for ResumeCredentialGranted the grant record). Not
/// called for the two types without data (fails if it is).
json::ReadResult<ControlMessage> read_message_data(MessageType t, json::Reader& r);

/// Writes the data of `m` (not called for the two types without data).
void write_message_data(const ControlMessage& m, json::Writer& w);

}  // namespace dz::control
