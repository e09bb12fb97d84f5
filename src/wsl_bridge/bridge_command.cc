#include "wsl_bridge/bridge_command.h"

#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/random.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::wsl_bridge {
namespace {

using json::FieldSpec;
using json::Reader;
using json::ReadResult;
using json::Writer;

// ---------------------------------------------------------------------------
// Writing: one function per command that has data, fields in table order.

void write_session_only(const std::string& session, Writer& w) {
  w.key("session");
  w.string(session);
}

void write_fields(const command::HasSession& c, Writer& w) { write_session_only(c.session, w); }
void write_fields(const command::StopSession& c, Writer& w) { write_session_only(c.session, w); }
void write_fields(const command::Detach& c, Writer& w) { write_session_only(c.session, w); }
void write_fields(const command::StartSession& c, Writer& w) {
  w.key("spec");
  write_task_spec_json(c.spec, w);
}
void write_fields(const command::CaptureScreen& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("lines");
  w.u64(c.lines);
}
void write_fields(const command::CaptureScrollback& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("max_lines");
  w.u64(c.max_lines);
}
void write_fields(const command::ManagedProcessTree& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("limit");
  w.u64(c.limit);
}
void write_fields(const command::WaitForChange& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("after_sequence");
  w.u64(c.after_sequence);
  w.key("wait_ms");
  w.u64(c.wait_ms);
}
void write_fields(const command::SendText& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("text");
  w.string(c.text);
  w.key("submit");
  w.boolean(c.submit);
  w.key("bracketed_paste");
  w.boolean(c.bracketed_paste);
  w.key("key_delay_ms");
  w.u64(c.key_delay_ms);
}
void write_fields(const command::SendKey& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("key");
  w.string(c.key);
}
void write_fields(const command::Resize& c, Writer& w) {
  write_session_only(c.session, w);
  w.key("columns");
  w.u64(c.columns);
  w.key("rows");
  w.u64(c.rows);
}
void write_fields(const command::PreparePrompt& c, Writer& w) {
  w.key("submission_id");
  w.string(c.submission_id);
  w.key("session");
  w.string(c.session);
  w.key("codex_image_attachment_ids");
  w.begin_array();
  for (const std::string& id : c.codex_image_attachment_ids) w.string(id);
  w.end_array();
  w.key("prompt");
  w.string(c.prompt);
}
void write_fields(const command::CommitPrompt& c, Writer& w) {
  w.key("submission_id");
  w.string(c.submission_id);
  w.key("session");
  w.string(c.session);
}
void write_fields(const command::AbortPrompt& c, Writer& w) {
  w.key("submission_id");
  w.string(c.submission_id);
}
void write_fields(const command::BeginAttachmentStage& c, Writer& w) {
  w.key("attachment_id");
  w.string(c.attachment_id);
  w.key("file_name");
  w.string(c.file_name);
  w.key("size_bytes");
  w.u64(c.size_bytes);
  w.key("sha256");
  w.string(c.sha256);
}
void write_fields(const command::WriteAttachmentStage& c, Writer& w) {
  w.key("attachment_id");
  w.string(c.attachment_id);
  w.key("chunk_index");
  w.u64(c.chunk_index);
  w.key("payload_base64");
  w.string(c.payload_base64);
}
void write_fields(const command::CommitAttachmentStage& c, Writer& w) {
  w.key("attachment_id");
  w.string(c.attachment_id);
}
void write_fields(const command::AbortAttachmentStage& c, Writer& w) {
  w.key("attachment_id");
  w.string(c.attachment_id);
}

template <class T>
constexpr bool kHasData = !std::is_empty_v<T>;

// ---------------------------------------------------------------------------
// Reading (the bridge program's side).

template <std::size_t N>
ReadResult<void> read_data_record(Reader& r, const std::array<FieldSpec, N>& fields,
                                  const std::function<ReadResult<void>(std::size_t)>& read_field) {
  json::RecordOptions opts;
  // The daemon always writes data as an object; an array here is a fault.
  opts.allow_array = false;
  auto seen = json::read_record(r, std::span<const FieldSpec>(fields), opts, read_field);
  if (!seen) return std::move(seen).failure();
  return {};
}

template <class T>
ReadResult<void> into(ReadResult<T> v, T& out) {
  if (!v) return std::move(v).failure();
  out = std::move(*v);
  return {};
}

ReadResult<void> read_u8(Reader& r, std::uint8_t& out) {
  auto v = r.read_u16();
  if (!v) return std::move(v).failure();
  if (*v > 0xFF) return fail(r.error("invalid value: integer `" + std::to_string(*v) + "`, expected u8"));
  out = static_cast<std::uint8_t>(*v);
  return {};
}

ReadResult<void> read_text_list(Reader& r, std::vector<std::string>& out) {
  auto b = r.begin_array();
  if (!b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).failure();
    if (!*more) return {};
    auto s = r.read_string();
    if (!s) return std::move(s).failure();
    out.push_back(std::move(*s));
  }
}

ReadResult<void> read_fields(Reader& r, command::HasSession& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"session"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(r.read_string(), c.session); });
}
ReadResult<void> read_fields(Reader& r, command::StopSession& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"session"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(r.read_string(), c.session); });
}
ReadResult<void> read_fields(Reader& r, command::Detach& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"session"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(r.read_string(), c.session); });
}
ReadResult<void> read_fields(Reader& r, command::StartSession& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"spec"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(read_task_spec_json(r), c.spec); });
}
ReadResult<void> read_fields(Reader& r, command::CaptureScreen& c) {
  static constexpr std::array<FieldSpec, 2> f{{{"session"}, {"lines"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.session);
    return into(r.read_u16(), c.lines);
  });
}
ReadResult<void> read_fields(Reader& r, command::CaptureScrollback& c) {
  static constexpr std::array<FieldSpec, 2> f{{{"session"}, {"max_lines"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.session);
    return into(r.read_u16(), c.max_lines);
  });
}
ReadResult<void> read_fields(Reader& r, command::ManagedProcessTree& c) {
  static constexpr std::array<FieldSpec, 2> f{{{"session"}, {"limit"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.session);
    return into(r.read_u16(), c.limit);
  });
}
ReadResult<void> read_fields(Reader& r, command::WaitForChange& c) {
  static constexpr std::array<FieldSpec, 3> f{{{"session"}, {"after_sequence"}, {"wait_ms"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.session);
    if (i == 1) return into(r.read_u64(), c.after_sequence);
    return into(r.read_u16(), c.wait_ms);
  });
}
ReadResult<void> read_fields(Reader& r, command::SendText& c) {
  static constexpr std::array<FieldSpec, 5> f{
      {{"session"}, {"text"}, {"submit"}, {"bracketed_paste"}, {"key_delay_ms"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    switch (i) {
      case 0: return into(r.read_string(), c.session);
      case 1: return into(r.read_string(), c.text);
      case 2: return into(r.read_bool(), c.submit);
      case 3: return into(r.read_bool(), c.bracketed_paste);
      default: return read_u8(r, c.key_delay_ms);
    }
  });
}
ReadResult<void> read_fields(Reader& r, command::SendKey& c) {
  static constexpr std::array<FieldSpec, 2> f{{{"session"}, {"key"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.session);
    return into(r.read_string(), c.key);
  });
}
ReadResult<void> read_fields(Reader& r, command::Resize& c) {
  static constexpr std::array<FieldSpec, 3> f{{{"session"}, {"columns"}, {"rows"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.session);
    if (i == 1) return into(r.read_u16(), c.columns);
    return into(r.read_u16(), c.rows);
  });
}
ReadResult<void> read_fields(Reader& r, command::PreparePrompt& c) {
  static constexpr std::array<FieldSpec, 4> f{
      {{"submission_id"}, {"session"}, {"codex_image_attachment_ids"}, {"prompt"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    switch (i) {
      case 0: return into(r.read_string(), c.submission_id);
      case 1: return into(r.read_string(), c.session);
      case 2: return read_text_list(r, c.codex_image_attachment_ids);
      default: return into(r.read_string(), c.prompt);
    }
  });
}
ReadResult<void> read_fields(Reader& r, command::CommitPrompt& c) {
  static constexpr std::array<FieldSpec, 2> f{{{"submission_id"}, {"session"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.submission_id);
    return into(r.read_string(), c.session);
  });
}
ReadResult<void> read_fields(Reader& r, command::AbortPrompt& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"submission_id"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(r.read_string(), c.submission_id); });
}
ReadResult<void> read_fields(Reader& r, command::BeginAttachmentStage& c) {
  static constexpr std::array<FieldSpec, 4> f{{{"attachment_id"}, {"file_name"}, {"size_bytes"}, {"sha256"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    switch (i) {
      case 0: return into(r.read_string(), c.attachment_id);
      case 1: return into(r.read_string(), c.file_name);
      case 2: return into(r.read_u64(), c.size_bytes);
      default: return into(r.read_string(), c.sha256);
    }
  });
}
ReadResult<void> read_fields(Reader& r, command::WriteAttachmentStage& c) {
  static constexpr std::array<FieldSpec, 3> f{{{"attachment_id"}, {"chunk_index"}, {"payload_base64"}}};
  return read_data_record(r, f, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), c.attachment_id);
    if (i == 1) return into(r.read_u16(), c.chunk_index);
    return into(r.read_string(), c.payload_base64);
  });
}
ReadResult<void> read_fields(Reader& r, command::CommitAttachmentStage& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"attachment_id"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(r.read_string(), c.attachment_id); });
}
ReadResult<void> read_fields(Reader& r, command::AbortAttachmentStage& c) {
  static constexpr std::array<FieldSpec, 1> f{{{"attachment_id"}}};
  return read_data_record(r, f, [&](std::size_t) { return into(r.read_string(), c.attachment_id); });
}

// Builds the variant with index I and reads its data (if it has any).
template <std::size_t I = 0>
ReadResult<BridgeCommand> read_command_data(std::size_t index, Reader& r) {
  if constexpr (I == std::variant_size_v<BridgeCommand>) {
    return fail(r.error("unknown command"));
  } else {
    if (index != I) return read_command_data<I + 1>(index, r);
    using T = std::variant_alternative_t<I, BridgeCommand>;
    T value{};
    if constexpr (kHasData<T>) {
      auto f = read_fields(r, value);
      if (!f) return std::move(f).failure();
    } else {
      // A command without data may carry "data": null.
      auto n = r.read_null();
      if (!n) return std::move(n).failure();
    }
    return BridgeCommand(std::in_place_index<I>, std::move(value));
  }
}

template <std::size_t I = 0>
bool command_has_data(std::size_t index) {
  if constexpr (I == std::variant_size_v<BridgeCommand>) {
    return false;
  } else {
    if (index == I) return kHasData<std::variant_alternative_t<I, BridgeCommand>>;
    return command_has_data<I + 1>(index);
  }
}

ReadResult<BridgeCommand> read_command(Reader& r) {
  return json::read_tagged_object<BridgeCommand>(
      r, kBridgeCommandNames, "BridgeCommand",
      [](std::size_t type, Reader& data) { return read_command_data(type, data); },
      [&r](std::size_t type) -> ReadResult<BridgeCommand> {
        if (command_has_data(type)) return fail(r.error("missing field `data`"));
        Reader none("null");
        return read_command_data(type, none);
      });
}

}  // namespace

BridgeRequest new_bridge_request(BridgeCommand command) {
  return BridgeRequest{std::string(kBridgeProtocol), new_uuid_v4_string(), std::move(command)};
}

void write_bridge_command_json(const BridgeCommand& command, Writer& w) {
  w.begin_object();
  w.key("type");
  w.string(command_name(command));
  std::visit(
      [&w](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (kHasData<T>) {
          w.key("data");
          w.begin_object();
          write_fields(c, w);
          w.end_object();
        }
      },
      command);
  w.end_object();
}

void write_bridge_request_json(const BridgeRequest& request, std::string& out) {
  Writer w(out);
  w.begin_object();
  w.key("protocol");
  w.string(request.protocol);
  w.key("id");
  w.string(request.id);
  w.key("command");
  write_bridge_command_json(request.command, w);
  w.end_object();
}

json::ReadResult<BridgeRequest> read_bridge_request(std::string_view line) {
  Reader r(line);
  static constexpr std::array<FieldSpec, 3> fields{{{"protocol"}, {"id"}, {"command"}}};
  std::string protocol;
  std::string id;
  std::optional<BridgeCommand> command;
  json::RecordOptions opts;
  opts.allow_array = false;
  auto seen = json::read_record(r, std::span<const FieldSpec>(fields), opts, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return into(r.read_string(), protocol);
    if (i == 1) return into(r.read_string(), id);
    auto c = read_command(r);
    if (!c) return std::move(c).failure();
    command = std::move(*c);
    return {};
  });
  if (!seen) return std::move(seen).failure();
  auto end = r.finish();
  if (!end) return std::move(end).failure();
  return BridgeRequest{std::move(protocol), std::move(id), std::move(*command)};
}

std::string salvage_request_id(std::string_view line) {
  Reader r(line);
  if (!r.begin_object()) return {};
  std::string id;
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) return id;
    if (**key == "id" && id.empty()) {
      auto s = r.read_string();
      if (!s) return {};
      id = std::move(*s);
    } else if (!r.skip_value()) {
      return id;
    }
  }
}

}  // namespace dz::wsl_bridge
