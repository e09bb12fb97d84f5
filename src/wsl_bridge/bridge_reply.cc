/*
 * Converts bridge replies between JSON lines and BridgeResponse values, with constexpr field
 * tables driving both directions. A read starts in read_bridge_response, which walks
 * kBridgeResponse; its payload entry goes to PayloadBody, which picks the object or array form,
 * and read_payload_data then builds the variant alternative whose index matches the type name. A
 * write visits the held alternative and uses the same tables, but produces the object form only.
 * No state outlives a call: the Reader or Writer is handed down through the helpers.
 */
#include "wsl_bridge/bridge_reply.h"

#include <type_traits>
#include <tuple>
#include <utility>

#include "control/record_fields.h"
#include "platform/out_of_line_variant_impl.h"

namespace dz::wsl_bridge {

// Each record's fields in wire order; reading and writing both follow the
// table (control/record_fields.h). Every field is required but the parent
// pid, which is left out when unknown.
namespace fields = control::fields;
using fields::omit_when_absent;
using fields::req;
using fields::Tag;

// The texts here are wire names. The session and process records use camelCase while the payload
// tables below use snake_case, so a key must not be restyled to match its C++ member: the other
// side would no longer find it.
constexpr auto table(Tag<BridgeSession>) {
  return std::tuple{
      req("session", &BridgeSession::session),
      req("createdAtSeconds", &BridgeSession::created_at_seconds),
      req("attachedClients", &BridgeSession::attached_clients),
      req("workingDirectory", &BridgeSession::working_directory),
      req("currentCommand", &BridgeSession::current_command),
      req("columns", &BridgeSession::columns),
      req("rows", &BridgeSession::rows),
  };
}
// Since unknown_keys below makes this record strict, a key added here makes a reader that lacks it
// refuse the whole reply line, not just the new field. Both ends have to change together.
constexpr auto table(Tag<BridgeManagedProcess>) {
  return std::tuple{
      req("pid", &BridgeManagedProcess::pid),
      omit_when_absent("parentPid", &BridgeManagedProcess::parent_pid),
      req("command", &BridgeManagedProcess::command),
      req("args", &BridgeManagedProcess::args),
      req("stat", &BridgeManagedProcess::stat),
      req("elapsedSeconds", &BridgeManagedProcess::elapsed_seconds),
      req("workingDirectory", &BridgeManagedProcess::working_directory),
  };
}
constexpr auto table(Tag<BridgeFailure>) {
  return std::tuple{
      req("code", &BridgeFailure::code),
      req("message", &BridgeFailure::message),
      req("retryable", &BridgeFailure::retryable),
  };
}
// A process record refuses keys it does not know.
constexpr json::UnknownKeys unknown_keys(Tag<BridgeManagedProcess>) { return json::UnknownKeys::Refuse; }

namespace payload {
// The payload tables live in the namespace of their records so that the unqualified
// table(Tag<T>{}) calls in read_struct and write_struct find them by argument-dependent lookup
// through the tag's template argument. A new kind needs its table here, a place in the variant and
// a name at the same position in kBridgePayloadNames.
constexpr auto table(Tag<Pong>) { return std::tuple{req("version", &Pong::version)}; }
constexpr auto table(Tag<Capabilities>) {
  return std::tuple{
      req("tmux_version", &Capabilities::tmux_version),
      req("providers", &Capabilities::providers),
      req("max_input_bytes", &Capabilities::max_input_bytes),
  };
}
constexpr auto table(Tag<HomeDirectory>) { return std::tuple{req("path", &HomeDirectory::path)}; }
constexpr auto table(Tag<Sessions>) { return std::tuple{req("sessions", &Sessions::sessions)}; }
constexpr auto table(Tag<SessionState>) {
  return std::tuple{
      req("session", &SessionState::session),
      req("running", &SessionState::running),
      req("created", &SessionState::created),
      req("killed", &SessionState::killed),
  };
}
constexpr auto table(Tag<Screen>) {
  return std::tuple{
      req("session", &Screen::session),
      req("running", &Screen::running),
      req("text", &Screen::text),
  };
}
constexpr auto table(Tag<Scrollback>) {
  return std::tuple{
      req("session", &Scrollback::session),
      req("running", &Scrollback::running),
      req("text", &Scrollback::text),
      req("captured_lines", &Scrollback::captured_lines),
      req("truncated", &Scrollback::truncated),
  };
}
constexpr auto table(Tag<ManagedProcesses>) {
  return std::tuple{
      req("session", &ManagedProcesses::session),
      req("processes", &ManagedProcesses::processes),
      req("limited", &ManagedProcesses::limited),
  };
}
constexpr auto table(Tag<SessionChanged>) {
  return std::tuple{
      req("session", &SessionChanged::session),
      req("sequence", &SessionChanged::sequence),
      req("changed", &SessionChanged::changed),
      req("running", &SessionChanged::running),
  };
}
constexpr auto table(Tag<InputAccepted>) {
  return std::tuple{
      req("session", &InputAccepted::session),
      req("submitted", &InputAccepted::submitted),
  };
}
constexpr auto table(Tag<Resized>) {
  return std::tuple{
      req("session", &Resized::session),
      req("columns", &Resized::columns),
      req("rows", &Resized::rows),
  };
}
constexpr auto table(Tag<PromptPrepared>) {
  return std::tuple{
      req("submission_id", &PromptPrepared::submission_id),
      req("session", &PromptPrepared::session),
  };
}
constexpr auto table(Tag<PromptSubmitted>) {
  return std::tuple{
      req("submission_id", &PromptSubmitted::submission_id),
      req("session", &PromptSubmitted::session),
  };
}
constexpr auto table(Tag<PromptAborted>) { return std::tuple{req("submission_id", &PromptAborted::submission_id)}; }
// Reading does not compare chunk_bytes with kAttachmentStageChunkBytes; a reply with another size
// still parses, and the size rule is for the receiver of the payload to apply.
constexpr auto table(Tag<AttachmentStageReady>) {
  return std::tuple{
      req("attachment_id", &AttachmentStageReady::attachment_id),
      req("chunk_bytes", &AttachmentStageReady::chunk_bytes),
  };
}
// The index is 16 bits wide on the wire, so 65,535 is the largest that can be reported and 65,536
// is refused as out of range; received_bytes has 64 bits.
constexpr auto table(Tag<AttachmentStageProgress>) {
  return std::tuple{
      req("attachment_id", &AttachmentStageProgress::attachment_id),
      req("next_chunk_index", &AttachmentStageProgress::next_chunk_index),
      req("received_bytes", &AttachmentStageProgress::received_bytes),
  };
}
constexpr auto table(Tag<AttachmentStored>) {
  return std::tuple{
      req("attachment_id", &AttachmentStored::attachment_id),
      req("linux_path", &AttachmentStored::linux_path),
      req("size_bytes", &AttachmentStored::size_bytes),
  };
}
constexpr auto table(Tag<AttachmentStageAborted>) {
  return std::tuple{
      req("attachment_id", &AttachmentStageAborted::attachment_id),
  };
}
constexpr auto table(Tag<Detached>) {
  return std::tuple{
      req("session", &Detached::session),
      req("clients", &Detached::clients),
  };
}
}  // namespace payload

namespace {

using json::Reader;
using json::ReadResult;
using json::Writer;

// The options come from the caller because the same table serves different strictness: payload
// bodies pass allow_array false through here.
template <class T>
ReadResult<T> read_struct(Reader& r, const json::RecordOptions& options) {
  return fields::read_record_of<T>(r, table(Tag<T>{}), options);
}

// Payload data is always an object; the array form is refused here even
// though the records inside it accept one.
template <std::size_t I = 0>
ReadResult<BridgePayload> read_payload_data(std::size_t index, Reader& r) {
  if constexpr (I == std::variant_size_v<BridgePayloadVariant>) {
    return fail(r.error("unknown reply kind"));
  } else {
    // Turns the run-time index into a compile-time one by stepping through the alternatives. For
    // "session_state" the index is 4, so the instantiations for 0 to 3 pass the reader on
    // untouched and the one for 4 reads a SessionState.
    if (index != I) return read_payload_data<I + 1>(index, r);
    using T = std::variant_alternative_t<I, BridgePayloadVariant>;
    json::RecordOptions object_only;
    object_only.allow_array = false;
    auto v = read_struct<T>(r, object_only);
    if (!v) return std::move(v).failure();
    return BridgePayload(std::in_place_index<I>, std::move(*v));
  }
}

// Payload object form: "type" and "data" in either order, each at most once
// (checked to the closing brace), other keys skipped. The type name may also
// be the one-member object {"name": null}.
ReadResult<BridgePayload> read_payload_object(Reader& r) {
  // The last callback handles a known type that came without data. No kind has a default body, so
  // {"type":"pong"} alone is refused.
  return json::read_tagged_object<BridgePayload>(
      r, kBridgePayloadNames, "BridgePayload",
      [](std::size_t type, Reader& data) { return read_payload_data(type, data); },
      [&r](std::size_t) -> ReadResult<BridgePayload> { return fail(r.error("missing field `data`")); });
}

// Payload array form: exactly [name, data], the name a plain text.
ReadResult<BridgePayload> read_payload_array(Reader& r) {
  auto b = r.begin_array();
  if (!b) return std::move(b).failure();
  auto more = r.next_element();
  if (!more) return std::move(more).failure();
  // Each length fault has its own exit: [] stops here with length 0, and ["pong"] stops at the
  // next check with length 1.
  if (!*more) return fail(r.error("invalid length 0, expected tuple variant BridgePayload"));
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  // Checked before read_enum because only the object form of the payload may spell the name as
  // {"name": null}; here that spelling must fail.
  if (*kind != json::Kind::String) return fail(r.type_error("variant identifier"));
  auto t = json::read_enum(r, kBridgePayloadNames, "BridgePayload");
  if (!t) return std::move(t).failure();
  more = r.next_element();
  if (!more) return std::move(more).failure();
  if (!*more) return fail(r.error("invalid length 1, expected tuple variant BridgePayload"));
  auto p = read_payload_data(*t, r);
  if (!p) return p;
  // This call is needed after a good read too: it is what establishes that the array ends after
  // two elements. The error says length 3 however many follow, as reading stops at the first extra
  // one.
  more = r.next_element();
  if (!more) return std::move(more).failure();
  if (*more) return fail(r.error("invalid length 3, expected tuple variant BridgePayload"));
  return p;
}

template <class T>
void write_struct(Writer& w, const T& value) {
  fields::write_fields(w, value, table(Tag<T>{}));
}

// The payload of a reply: a tagged union, object or array form, read and
// written here rather than by a table (null is the field's absent value).
struct PayloadBody {
  // Peeking leaves the value in place, so the chosen reader still sees its opening bracket. Texts,
  // numbers and booleans are refused; null does not count as a payload at all.
  static ReadResult<void> read(Reader& r, BridgePayload& payload) {
    auto kind = r.peek();
    if (!kind) return std::move(kind).failure();
    auto set = [&](BridgePayload v) { payload = std::move(v); };
    if (*kind == json::Kind::Object) return fields::store(read_payload_object(r), set);
    if (*kind == json::Kind::Array) return fields::store(read_payload_array(r), set);
    return fail(r.type_error("enum BridgePayload"));
  }
  static void write(Writer& w, const BridgePayload& payload) { write_bridge_payload_json(payload, w); }
};

// "payload" and "error" are left out when absent, and read as absent when
// null.
constexpr auto kBridgeResponse = std::tuple{
    req("protocol", &BridgeResponse::protocol),
    req("id", &BridgeResponse::id),
    req("ok", &BridgeResponse::ok),
    omit_when_absent<PayloadBody>("payload", &BridgeResponse::payload),
    omit_when_absent("error", &BridgeResponse::error),
};

}  // namespace

BridgeFailure new_bridge_failure(std::string code, std::string message, bool retryable) {
  return BridgeFailure{std::move(code), std::move(message), retryable};
}

// Checks the shape of the line only. Whether protocol is kBridgeProtocol, whether id belongs to
// the request, and whether ok agrees with the presence of payload or error are left to the caller.
json::ReadResult<BridgeResponse> read_bridge_response(std::string_view line) {
  Reader r(line);
  // The array form must carry all five elements; payload and error may be
  // null there but not missing.
  auto response = fields::read_record_of<BridgeResponse>(
      r, kBridgeResponse, {.min_array_len = std::tuple_size_v<decltype(kBridgeResponse)>});
  if (!response) return response;
  // Without this step a valid reply followed by more text, such as two replies joined on one line,
  // would be accepted and the rest lost.
  auto end = r.finish();
  if (!end) return std::move(end).failure();
  return response;
}

// The name is looked up by the variant's index, so the order of kBridgePayloadNames decides what
// is written. A Pong with version "1" becomes {"type":"pong","data":{"version":"1"}}.
void write_bridge_payload_json(const BridgePayload& payload, Writer& w) {
  w.begin_object();
  w.key("type");
  w.string(payload_name(payload));
  w.key("data");
  std::visit([&w](const auto& p) { write_struct(w, p); }, payload);
  w.end_object();
}

// Adds no line feed and does not test the length against kBridgeMaxLineBytes; the caller ends the
// line and keeps it within the limit.
void write_bridge_response_json(const BridgeResponse& response, std::string& out) {
  Writer w(out);
  fields::write_fields(w, response, kBridgeResponse);
}

}  // namespace dz::wsl_bridge

// Generates the variant's out-of-line members once, in this translation unit, for the users of the
// header. It stands outside dz::wsl_bridge because an explicit instantiation must appear in a
// namespace that encloses the template.
template struct dz::OutOfLineVariant<dz::wsl_bridge::BridgePayloadVariant>;
