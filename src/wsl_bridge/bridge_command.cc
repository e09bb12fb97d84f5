/*
 * Converts task-bridge requests between BridgeRequest values and one-line JSON, in both
 * directions. Each command that carries data has one key table, and writer and reader both work
 * from it, so their keys agree. Writing visits the variant; reading turns the type name into an
 * index and steps through the alternatives until the compile-time index matches. When a line
 * cannot be read as a request, salvage_request_id can still scan it for the id. The functions keep
 * no state between calls.
 */
#include "wsl_bridge/bridge_command.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "control/record_fields.h"
#include "platform/random.h"
#include "wsl_bridge/bridge_protocol.h"
#include "platform/out_of_line_variant_impl.h"

namespace dz::wsl_bridge {

// The data of each command that carries any: keys in wire order, every one
// required and always written.
namespace command {
namespace fields = control::fields;
using fields::req;
using fields::Tag;

// The calls to table further down are unqualified and outside this namespace; they find these
// overloads through the command type inside Tag. The table of a new command therefore belongs in
// this namespace.
constexpr auto table(Tag<HasSession>) { return std::tuple{req("session", &HasSession::session)}; }
constexpr auto table(Tag<StartSession>) { return std::tuple{req("spec", &StartSession::spec)}; }
constexpr auto table(Tag<StopSession>) { return std::tuple{req("session", &StopSession::session)}; }
constexpr auto table(Tag<CaptureScreen>) {
  return std::tuple{req("session", &CaptureScreen::session), req("lines", &CaptureScreen::lines)};
}
constexpr auto table(Tag<CaptureScrollback>) {
  return std::tuple{req("session", &CaptureScrollback::session), req("max_lines", &CaptureScrollback::max_lines)};
}
constexpr auto table(Tag<ManagedProcessTree>) {
  return std::tuple{req("session", &ManagedProcessTree::session), req("limit", &ManagedProcessTree::limit)};
}
constexpr auto table(Tag<WaitForChange>) {
  return std::tuple{
      req("session", &WaitForChange::session),
      req("after_sequence", &WaitForChange::after_sequence),
      req("wait_ms", &WaitForChange::wait_ms),
  };
}
// key_delay_ms is an 8-bit member, so 255 is the largest delay a request can carry.
constexpr auto table(Tag<SendText>) {
  return std::tuple{
      req("session", &SendText::session),
      req("text", &SendText::text),
      req("submit", &SendText::submit),
      req("bracketed_paste", &SendText::bracketed_paste),
      req("key_delay_ms", &SendText::key_delay_ms),
  };
}
constexpr auto table(Tag<SendKey>) { return std::tuple{req("session", &SendKey::session), req("key", &SendKey::key)}; }
constexpr auto table(Tag<Resize>) {
  return std::tuple{req("session", &Resize::session), req("columns", &Resize::columns), req("rows", &Resize::rows)};
}
constexpr auto table(Tag<PreparePrompt>) {
  return std::tuple{
      req("submission_id", &PreparePrompt::submission_id),
      req("session", &PreparePrompt::session),
      req("codex_image_attachment_ids", &PreparePrompt::codex_image_attachment_ids),
      req("prompt", &PreparePrompt::prompt),
  };
}
constexpr auto table(Tag<CommitPrompt>) {
  return std::tuple{req("submission_id", &CommitPrompt::submission_id), req("session", &CommitPrompt::session)};
}
constexpr auto table(Tag<AbortPrompt>) { return std::tuple{req("submission_id", &AbortPrompt::submission_id)}; }
constexpr auto table(Tag<BeginAttachmentStage>) {
  return std::tuple{
      req("attachment_id", &BeginAttachmentStage::attachment_id),
      req("file_name", &BeginAttachmentStage::file_name),
      req("size_bytes", &BeginAttachmentStage::size_bytes),
      req("sha256", &BeginAttachmentStage::sha256),
  };
}
// chunk_index is 16 bits wide, so one attachment has at most 65,536 distinct indexes, 0 to 65535.
constexpr auto table(Tag<WriteAttachmentStage>) {
  return std::tuple{
      req("attachment_id", &WriteAttachmentStage::attachment_id),
      req("chunk_index", &WriteAttachmentStage::chunk_index),
      req("payload_base64", &WriteAttachmentStage::payload_base64),
  };
}
constexpr auto table(Tag<CommitAttachmentStage>) {
  return std::tuple{req("attachment_id", &CommitAttachmentStage::attachment_id)};
}
constexpr auto table(Tag<AbortAttachmentStage>) {
  return std::tuple{req("attachment_id", &AbortAttachmentStage::attachment_id)};
}
constexpr auto table(Tag<Detach>) { return std::tuple{req("session", &Detach::session)}; }
}  // namespace command

namespace {

namespace fields = control::fields;
using json::Reader;
using json::ReadResult;
using json::Writer;

// Whether the struct is empty decides the wire form: giving Ping a member would make its data
// required on reading and present on writing.
template <class T>
constexpr bool kHasData = !std::is_empty_v<T>;

// The daemon always writes data as an object; an array here is a fault.
json::RecordOptions data_options() {
  json::RecordOptions opts;
  opts.allow_array = false;
  return opts;
}

// Builds the variant with index I and reads its data (if it has any).
template <std::size_t I = 0>
ReadResult<BridgeCommand> read_command_data(std::size_t index, Reader& r) {
  // Recursion turns the runtime index into a type: index 4 passes I = 0 to 3 and stops at
  // HasSession. An index past the last alternative ends here as an error.
  if constexpr (I == std::variant_size_v<BridgeCommandVariant>) {
    return fail(r.error("unknown command"));
  } else {
    if (index != I) return read_command_data<I + 1>(index, r);
    using T = std::variant_alternative_t<I, BridgeCommandVariant>;
    T value{};
    // Decided at compile time, since commands without members have no table to look up.
    if constexpr (kHasData<T>) {
      auto f = fields::read_fields(r, value, table(fields::Tag<T>{}), data_options());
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
  if constexpr (I == std::variant_size_v<BridgeCommandVariant>) {
    return false;
  } else {
    if (index == I) return kHasData<std::variant_alternative_t<I, BridgeCommandVariant>>;
    return command_has_data<I + 1>(index);
  }
}

ReadResult<BridgeCommand> read_command(Reader& r) {
  // The name's position in kBridgeCommandNames is used directly as the variant index, so both
  // lists must keep the same order; the static_assert in the header compares only their lengths.
  return json::read_tagged_object<BridgeCommand>(
      r, kBridgeCommandNames, "BridgeCommand",
      [](std::size_t type, Reader& data) { return read_command_data(type, data); },
      [&r](std::size_t type) -> ReadResult<BridgeCommand> {
        if (command_has_data(type)) return fail(r.error("missing field `data`"));
        // A missing data key is treated like an explicit null, so {"type":"ping"} and
        // {"type":"ping","data":null} give the same command.
        Reader none("null");
        return read_command_data(type, none);
      });
}

// The command of a request: a tagged union, read and written by the
// functions here rather than by a table.
struct CommandBody {
  static ReadResult<void> read(Reader& r, BridgeCommand& command) {
    return fields::store(read_command(r), [&](BridgeCommand c) { command = std::move(c); });
  }
  static void write(Writer& w, const BridgeCommand& command) { write_bridge_command_json(command, w); }
};

// The daemon writes a request as an object only, as it writes the data.
constexpr auto kBridgeRequest = std::tuple{
    fields::req("protocol", &BridgeRequest::protocol),
    fields::req("id", &BridgeRequest::id),
    fields::req<CommandBody>("command", &BridgeRequest::command),
};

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
        // A command without members gets no data key at all: Ping becomes {"type":"ping"}, while
        // AbortPrompt with id a becomes {"type":"abort_prompt","data":{"submission_id":"a"}}.
        if constexpr (kHasData<T>) {
          w.key("data");
          fields::write_fields(w, c, table(fields::Tag<T>{}));
        }
      },
      command);
  w.end_object();
}

void write_bridge_request_json(const BridgeRequest& request, std::string& out) {
  Writer w(out);
  fields::write_fields(w, request, kBridgeRequest);
}

json::ReadResult<BridgeRequest> read_bridge_request(std::string_view line) {
  Reader r(line);
  auto request = fields::read_record_of<BridgeRequest>(r, kBridgeRequest, data_options());
  if (!request) return request;
  // Reading the record ends at its closing brace; this step refuses a line with a second value
  // after it.
  auto end = r.finish();
  if (!end) return std::move(end).failure();
  return request;
}

// Walks the top-level keys and stops at the first fault, returning the id found by then. For
// {"id":"7","command":oops} it reads 7, fails to skip the broken value and still returns 7; a
// fault ahead of the id gives an empty string.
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

// Emits the variant's copy, move and destruction code once, for the other sources that use
// BridgeCommand to link against. It stands outside dz::wsl_bridge because an explicit
// instantiation must appear in a namespace that encloses the template, here dz or the global one.
template struct dz::OutOfLineVariant<dz::wsl_bridge::BridgeCommandVariant>;
