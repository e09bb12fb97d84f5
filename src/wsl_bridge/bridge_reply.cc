#include "wsl_bridge/bridge_reply.h"

#include <functional>
#include <span>
#include <type_traits>
#include <utility>

namespace dz::wsl_bridge {
namespace {

using json::FieldSpec;
using json::Reader;
using json::ReadResult;
using json::Writer;

// Each record lists its fields once, in declaration order, as (key, member)
// pairs; the reader and the writer below are driven by that list.
template <class F> void fields(BridgeSession& s, F&& f) {
  f("session", s.session);
  f("createdAtSeconds", s.created_at_seconds);
  f("attachedClients", s.attached_clients);
  f("workingDirectory", s.working_directory);
  f("currentCommand", s.current_command);
  f("columns", s.columns);
  f("rows", s.rows);
}
template <class F> void fields(BridgeManagedProcess& p, F&& f) {
  f("pid", p.pid);
  f("parentPid", p.parent_pid);
  f("command", p.command);
  f("args", p.args);
  f("stat", p.stat);
  f("elapsedSeconds", p.elapsed_seconds);
  f("workingDirectory", p.working_directory);
}
template <class F> void fields(BridgeFailure& e, F&& f) {
  f("code", e.code);
  f("message", e.message);
  f("retryable", e.retryable);
}
template <class F> void fields(payload::Pong& p, F&& f) { f("version", p.version); }
template <class F> void fields(payload::Capabilities& p, F&& f) {
  f("tmux_version", p.tmux_version);
  f("providers", p.providers);
  f("max_input_bytes", p.max_input_bytes);
}
template <class F> void fields(payload::HomeDirectory& p, F&& f) { f("path", p.path); }
template <class F> void fields(payload::Sessions& p, F&& f) { f("sessions", p.sessions); }
template <class F> void fields(payload::SessionState& p, F&& f) {
  f("session", p.session);
  f("running", p.running);
  f("created", p.created);
  f("killed", p.killed);
}
template <class F> void fields(payload::Screen& p, F&& f) {
  f("session", p.session);
  f("running", p.running);
  f("text", p.text);
}
template <class F> void fields(payload::Scrollback& p, F&& f) {
  f("session", p.session);
  f("running", p.running);
  f("text", p.text);
  f("captured_lines", p.captured_lines);
  f("truncated", p.truncated);
}
template <class F> void fields(payload::ManagedProcesses& p, F&& f) {
  f("session", p.session);
  f("processes", p.processes);
  f("limited", p.limited);
}
template <class F> void fields(payload::SessionChanged& p, F&& f) {
  f("session", p.session);
  f("sequence", p.sequence);
  f("changed", p.changed);
  f("running", p.running);
}
template <class F> void fields(payload::InputAccepted& p, F&& f) {
  f("session", p.session);
  f("submitted", p.submitted);
}
template <class F> void fields(payload::Resized& p, F&& f) {
  f("session", p.session);
  f("columns", p.columns);
  f("rows", p.rows);
}
template <class F> void fields(payload::PromptPrepared& p, F&& f) {
  f("submission_id", p.submission_id);
  f("session", p.session);
}
template <class F> void fields(payload::PromptSubmitted& p, F&& f) {
  f("submission_id", p.submission_id);
  f("session", p.session);
}
template <class F> void fields(payload::PromptAborted& p, F&& f) { f("submission_id", p.submission_id); }
template <class F> void fields(payload::AttachmentStageReady& p, F&& f) {
  f("attachment_id", p.attachment_id);
  f("chunk_bytes", p.chunk_bytes);
}
template <class F> void fields(payload::AttachmentStageProgress& p, F&& f) {
  f("attachment_id", p.attachment_id);
  f("next_chunk_index", p.next_chunk_index);
  f("received_bytes", p.received_bytes);
}
template <class F> void fields(payload::AttachmentStored& p, F&& f) {
  f("attachment_id", p.attachment_id);
  f("linux_path", p.linux_path);
  f("size_bytes", p.size_bytes);
}
template <class F> void fields(payload::AttachmentStageAborted& p, F&& f) { f("attachment_id", p.attachment_id); }
template <class F> void fields(payload::Detached& p, F&& f) {
  f("session", p.session);
  f("clients", p.clients);
}

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Reading

template <class T>
ReadResult<T> read_struct(Reader& r, const json::RecordOptions& options);

ReadResult<void> read_member(Reader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return std::move(v).failure();
  out = std::move(*v);
  return {};
}
ReadResult<void> read_member(Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}
ReadResult<void> read_member(Reader& r, std::uint16_t& out) {
  auto v = r.read_u16();
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}
ReadResult<void> read_member(Reader& r, std::uint32_t& out) {
  auto v = r.read_u32();
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}
ReadResult<void> read_member(Reader& r, std::uint64_t& out) {
  auto v = r.read_u64();
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}
ReadResult<void> read_member(Reader& r, std::int64_t& out) {
  auto v = r.read_i64();
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}
ReadResult<void> read_member(Reader& r, std::optional<std::uint32_t>& out) {
  auto is_null = r.try_null();
  if (!is_null) return std::move(is_null).failure();
  if (*is_null) {
    out.reset();
    return {};
  }
  auto v = r.read_u32();
  if (!v) return std::move(v).failure();
  out = *v;
  return {};
}

template <class T, class ReadOne>
ReadResult<void> read_list(Reader& r, std::vector<T>& out, ReadOne read_one) {
  auto b = r.begin_array();
  if (!b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).failure();
    if (!*more) return {};
    auto v = read_one();
    if (!v) return std::move(v).failure();
    out.push_back(std::move(*v));
  }
}

ReadResult<void> read_member(Reader& r, std::vector<AgentProvider>& out) {
  return read_list(r, out, [&r] { return read_agent_provider(r); });
}
ReadResult<void> read_member(Reader& r, std::vector<BridgeSession>& out) {
  return read_list(r, out, [&r] { return read_struct<BridgeSession>(r, json::RecordOptions{}); });
}
ReadResult<void> read_member(Reader& r, std::vector<BridgeManagedProcess>& out) {
  json::RecordOptions refuse_unknown;
  refuse_unknown.unknown = json::UnknownKeys::Refuse;
  return read_list(r, out, [&] { return read_struct<BridgeManagedProcess>(r, refuse_unknown); });
}

template <class T>
ReadResult<T> read_struct(Reader& r, const json::RecordOptions& options) {
  T out{};
  std::vector<FieldSpec> specs;
  std::vector<std::function<ReadResult<void>()>> readers;
  fields(out, [&](std::string_view key, auto& member) {
    specs.push_back(FieldSpec{key, !IsOptional<std::decay_t<decltype(member)>>::value});
    readers.push_back([&r, &member] { return read_member(r, member); });
  });
  auto seen = json::read_record(r, specs, options, [&](std::size_t i) { return readers[i](); });
  if (!seen) return std::move(seen).failure();
  return out;
}

// Payload data is always an object; the array form is refused here even
// though the records inside it accept one.
template <std::size_t I = 0>
ReadResult<BridgePayload> read_payload_data(std::size_t index, Reader& r) {
  if constexpr (I == std::variant_size_v<BridgePayload>) {
    return fail(r.error("unknown reply kind"));
  } else {
    if (index != I) return read_payload_data<I + 1>(index, r);
    using T = std::variant_alternative_t<I, BridgePayload>;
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

// ---------------------------------------------------------------------------
// Writing

void write_member(Writer& w, const std::string& v) { w.string(v); }
void write_member(Writer& w, bool v) { w.boolean(v); }
void write_member(Writer& w, std::uint16_t v) { w.u64(v); }
void write_member(Writer& w, std::uint32_t v) { w.u64(v); }
void write_member(Writer& w, std::uint64_t v) { w.u64(v); }
void write_member(Writer& w, std::int64_t v) { w.i64(v); }

template <class T>
void write_struct(Writer& w, const T& value);

void write_member(Writer& w, const std::vector<AgentProvider>& v) {
  w.begin_array();
  for (AgentProvider p : v) w.string(wire_name(p));
  w.end_array();
}
template <class T>
void write_member(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& item : v) write_struct(w, item);
  w.end_array();
}

template <class T>
void write_struct(Writer& w, const T& value) {
  w.begin_object();
  // fields() takes a mutable record so that one list serves reading too;
  // this lambda only reads.
  fields(const_cast<T&>(value), [&w](std::string_view key, const auto& member) {
    using M = std::decay_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
      // An absent optional field is left out rather than written as null.
      if (!member) return;
      w.key(key);
      write_member(w, *member);
    } else {
      w.key(key);
      write_member(w, member);
    }
  });
  w.end_object();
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
      case 0: return read_member(r, out.protocol);
      case 1: return read_member(r, out.id);
      case 2: return read_member(r, out.ok);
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
