/*
 * Converts control messages and their envelopes to and from JSON. One field table drives both
 * directions of the envelope, and its body entry hands over to MessageBody, which calls the
 * message writer or reader. The reader peeks at the body's kind and takes the object or the array
 * route; whichever it takes, the type name is resolved before a message is built, because the type
 * decides whether data is expected. Failures are returned to the caller as soon as they occur.
 */
#include "control/control_envelope.h"

#include <tuple>

#include "control/record_fields.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace dz::control {

ControlEnvelope new_control_envelope(ControlMessage body) {
  ControlEnvelope e;
  e.protocol = std::string(E2EE_PROTOCOL);
  e.message_id = new_uuid_v4_string();
  e.sent_at_ms = now_unix_ms();  // read after the random bytes
  e.body = std::move(body);
  return e;
}

void write_control_message_json(const ControlMessage& m, json::Writer& w) {
  MessageType t = message_type(m);
  w.begin_object();
  w.key("type");
  w.string(message_type_name(t));
  // A type without data gets no "data" key at all, although the reader also accepts a null there.
  if (message_type_has_data(t)) {
    w.key("data");
    write_message_data(m, w);
  }
  w.end_object();
}

namespace {

json::ReadResult<MessageType> match_type(json::Reader& r, std::string_view name) {
  // The position in kMessageTypeNames is the enum value, so the names and MessageType must keep
  // the same order.
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
    if (kMessageTypeNames[i] == name) return static_cast<MessageType>(i);
  }
  return fail(r.error("unknown variant `" + std::string(name) + "`"));
}

// The type name of the array form: a string only (the one-member object
// form of a name is accepted in the object form alone).
json::ReadResult<MessageType> read_type_name(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  if (*kind != json::Kind::String) return fail(r.type_error("a message type"));
  std::string_view name;
  auto s = r.read_text(name);
  if (!s) return std::move(s).failure();
  return match_type(r, name);
}

// The data of `t` with the reader at its value.
json::ReadResult<ControlMessage> read_data(MessageType t, json::Reader& r) {
  if (!message_type_has_data(t)) {
    auto n = r.read_null();
    if (!n) return std::move(n).failure();
    // Any type without data other than Heartbeat becomes GetTaskSnapshot. A further type of this
    // sort needs its own branch here and in read_message_object.
    if (t == MessageType::Heartbeat) return ControlMessage(std::in_place_type<Heartbeat>);
    return ControlMessage(std::in_place_type<GetTaskSnapshot>);
  }
  return read_message_data(t, r);
}

json::ReadResult<ControlMessage> read_message_object(json::Reader& r) {
  // The first callback reads the data value once the type is known. The second decides what an
  // object without data means: a complete message for the types that carry none, an error for the
  // others.
  return json::read_tagged_object<ControlMessage>(
      r, kMessageTypeNames, "ControlMessage",
      [](std::size_t t, json::Reader& data) { return read_data(static_cast<MessageType>(t), data); },
      [&r](std::size_t t) -> json::ReadResult<ControlMessage> {
        auto type = static_cast<MessageType>(t);
        if (message_type_has_data(type)) return fail(r.error("missing field `data`"));
        if (type == MessageType::Heartbeat) return ControlMessage(std::in_place_type<Heartbeat>);
        return ControlMessage(std::in_place_type<GetTaskSnapshot>);
      });
}

// The array form is a type name followed by its data. Both elements are required, so a type
// without data must be sent with an explicit null; the name alone fails as length 1.
json::ReadResult<ControlMessage> read_message_array(json::Reader& r) {
  auto b = r.begin_array();
  if (!b) return std::move(b).failure();
  auto first = r.next_element();
  if (!first) return std::move(first).failure();
  if (!*first) return fail(r.error("invalid length 0, expected tuple of 2 elements"));
  auto t = read_type_name(r);
  if (!t) return std::move(t).failure();
  auto second = r.next_element();
  if (!second) return std::move(second).failure();
  if (!*second) return fail(r.error("invalid length 1, expected tuple of 2 elements"));
  auto m = read_data(*t, r);
  if (!m) return m;
  // Asking for one more element is what shows that the array has ended. Any extra element is
  // reported as length 3, however many follow, because reading stops there.
  auto end = r.next_element();
  if (!end) return std::move(end).failure();
  if (*end) return fail(r.error("invalid length 3, expected tuple of 2 elements"));
  return m;
}

}  // namespace

json::ReadResult<ControlMessage> read_control_message_json(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  if (*kind == json::Kind::Object) return read_message_object(r);
  if (*kind == json::Kind::Array) return read_message_array(r);
  return fail(r.type_error("a control message"));
}

namespace {

// The message in an envelope's "body": a tagged union, read and written by
// the functions above rather than by a table.
struct MessageBody {
  // The target is assigned only after a successful read, so a failed one leaves m as it was.
  static json::ReadResult<void> read(json::Reader& r, ControlMessage& m) {
    auto got = read_control_message_json(r);
    if (!got) return std::move(got).failure();
    m = std::move(*got);
    return {};
  }
  static void write(json::Writer& w, const ControlMessage& m) { write_control_message_json(m, w); }
};

constexpr auto kControlEnvelope = std::tuple{
    fields::req("protocol", &ControlEnvelope::protocol),
    fields::req("messageId", &ControlEnvelope::message_id),
    fields::req("sentAtMs", &ControlEnvelope::sent_at_ms),
    fields::req<MessageBody>("body", &ControlEnvelope::body),
};

}  // namespace

Result<void, EnvelopeWriteError> write_control_envelope_json(const ControlEnvelope& e, std::string& out) {
  json::Writer w(out);
  fields::write_fields(w, e, kControlEnvelope);
  return {};
}

json::ReadResult<ControlEnvelope> parse_control_envelope(std::string_view input) {
  json::Reader r(input);
  ControlEnvelope e;
  // The protocol text is stored as read and not compared with E2EE_PROTOCOL here.
  auto read = fields::read_fields(r, e, kControlEnvelope, {});
  if (!read) return std::move(read).failure();
  // Without this step, a second document after the first would go unnoticed.
  auto end = r.finish();
  if (!end) return std::move(end).failure();
  return e;
}

}  // namespace dz::control
