#include "wsl_bridge/bridge_reply.h"

#include <span>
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
constexpr auto table(Tag<AttachmentStageReady>) {
  return std::tuple{
      req("attachment_id", &AttachmentStageReady::attachment_id),
      req("chunk_bytes", &AttachmentStageReady::chunk_bytes),
  };
}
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

using json::FieldSpec;
using json::Reader;
using json::ReadResult;
using json::Writer;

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
  if (!*more) return fail(r.error("invalid length 0, expected tuple variant BridgePayload"));
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  if (*kind != json::Kind::String) return fail(r.type_error("variant identifier"));
  auto t = json::read_enum(r, kBridgePayloadNames, "BridgePayload");
  if (!t) return std::move(t).failure();
  more = r.next_element();
  if (!more) return std::move(more).failure();
  if (!*more) return fail(r.error("invalid length 1, expected tuple variant BridgePayload"));
  auto p = read_payload_data(*t, r);
  if (!p) return p;
  more = r.next_element();
  if (!more) return std::move(more).failure();
  if (*more) return fail(r.error("invalid length 3, expected tuple variant BridgePayload"));
  return p;
}

template <class T>
void write_struct(Writer& w, const T& value) {
  fields::write_fields(w, value, table(Tag<T>{}));
}

}  // namespace

BridgeFailure new_bridge_failure(std::string code, std::string message, bool retryable) {
  return BridgeFailure{std::move(code), std::move(message), retryable};
}

json::ReadResult<std::optional<BridgePayload>> read_bridge_payload(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  switch (*kind) {
    case json::Kind::Null: {
      auto n = r.read_null();
      if (!n) return std::move(n).failure();
      return std::optional<BridgePayload>();
    }
    case json::Kind::Object: {
      auto p = read_payload_object(r);
      if (!p) return std::move(p).failure();
      return std::optional<BridgePayload>(std::move(*p));
    }
    case json::Kind::Array: {
      auto p = read_payload_array(r);
      if (!p) return std::move(p).failure();
      return std::optional<BridgePayload>(std::move(*p));
    }
    default:
      return fail(r.type_error("enum BridgePayload"));
  }
}

json::ReadResult<std::optional<BridgeFailure>> read_bridge_failure(Reader& r) {
  auto is_null = r.try_null();
  if (!is_null) return std::move(is_null).failure();
  if (*is_null) return std::optional<BridgeFailure>();
  auto f = read_struct<BridgeFailure>(r, json::RecordOptions{});
  if (!f) return std::move(f).failure();
  return std::optional<BridgeFailure>(std::move(*f));
}

json::ReadResult<BridgeResponse> read_bridge_response(std::string_view line) {
  Reader r(line);
  BridgeResponse out;
  static constexpr std::array<FieldSpec, 5> specs{
      {{"protocol"}, {"id"}, {"ok"}, {"payload", false}, {"error", false}}};
  json::RecordOptions options;
  // The array form must carry all five elements; payload and error may be
  // null there but not missing.
  options.min_array_len = specs.size();
  auto seen = json::read_record(r, specs, options, [&](std::size_t i) -> ReadResult<void> {
    switch (i) {
      case 0: return fields::read_into(r, out.protocol);
      case 1: return fields::read_into(r, out.id);
      case 2: return fields::read_into(r, out.ok);
      case 3: {
        auto p = read_bridge_payload(r);
        if (!p) return std::move(p).failure();
        out.payload = std::move(*p);
        return {};
      }
      default: {
        auto e = read_bridge_failure(r);
        if (!e) return std::move(e).failure();
        out.error = std::move(*e);
        return {};
      }
    }
  });
  if (!seen) return std::move(seen).failure();
  auto end = r.finish();
  if (!end) return std::move(end).failure();
  return out;
}

void write_bridge_payload_json(const BridgePayload& payload, Writer& w) {
  w.begin_object();
  w.key("type");
  w.string(payload_name(payload));
  w.key("data");
  std::visit([&w](const auto& p) { write_struct(w, p); }, payload);
  w.end_object();
}

void write_bridge_response_json(const BridgeResponse& response, std::string& out) {
  Writer w(out);
  w.begin_object();
  w.key("protocol");
  w.string(response.protocol);
  w.key("id");
  w.string(response.id);
  w.key("ok");
  w.boolean(response.ok);
  if (response.payload) {
    w.key("payload");
    write_bridge_payload_json(*response.payload, w);
  }
  if (response.error) {
    w.key("error");
    write_struct(w, *response.error);
  }
  w.end_object();
}

}  // namespace dz::wsl_bridge

template struct dz::OutOfLineVariant<dz::wsl_bridge::BridgePayloadVariant>;
