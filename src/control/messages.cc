/*
 * Converts the data part of a control message between JSON and the ControlMessage variant. Reading
 * picks a function from a table by the message type's number; writing visits the variant, so the
 * alternative it holds decides the shape. Both directions use the same field tables, with separate
 * branches for the credential grant and the two types without data.
 */
#include "control/messages.h"

#include <array>
#include <utility>

#include "control/messages_fields.h"
#include "platform/out_of_line_variant_impl.h"

namespace dz::control {

namespace {

// The data of every type with fields is an object only; the records inside
// it keep their own array form.
json::RecordOptions data_options() {
  json::RecordOptions o;
  o.unknown = json::UnknownKeys::Skip;
  o.allow_array = false;
  return o;
}

template <class T>
json::ReadResult<ControlMessage> read_data(json::Reader& r) {
  if constexpr (std::is_same_v<T, Heartbeat> || std::is_same_v<T, GetTaskSnapshot>) {
    // The reader table needs an entry at every index, so these two types get one that fails
    // without consuming input.
    return fail(r.error("this message type carries no data"));
  } else if constexpr (std::is_same_v<T, ResumeCredentialGranted>) {
    auto g = read_resume_credential_grant_json(r);
    if (!g) return std::move(g).failure();
    return ControlMessage(std::in_place_type<ResumeCredentialGranted>, ResumeCredentialGranted{std::move(*g)});
  } else {
    T value{};
    auto got = fields::read_fields(r, value, fields::table(fields::Tag<T>{}), data_options());
    if (!got) return std::move(got).failure();
    return ControlMessage(std::in_place_type<T>, std::move(value));
  }
}

using DataReader = json::ReadResult<ControlMessage> (*)(json::Reader&);

template <std::size_t... Is>
constexpr std::array<DataReader, sizeof...(Is)> make_readers(std::index_sequence<Is...>) {
  // Entry i reads alternative i: ResumeCredentialGranted is 7 in the enum, so kReaders[7] has to
  // be its reader.
  return {&read_data<std::variant_alternative_t<Is, ControlMessageVariant>>...};
}

// Indexed by MessageType, which is the variant index.
constexpr auto kReaders = make_readers(std::make_index_sequence<kMessageTypeCount>{});

}  // namespace

json::ReadResult<ControlMessage> read_message_data(MessageType t, json::Reader& r) {
  auto i = static_cast<std::size_t>(t);
  // A MessageType byte can hold up to 255 but the table ends at 47, so 48 and above must fail
  // before the lookup.
  if (i >= kReaders.size()) return fail(r.error("unknown message type"));
  return kReaders[i](r);
}

void write_message_data(const ControlMessage& m, json::Writer& w) {
  std::visit(
      [&w](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, Heartbeat> || std::is_same_v<T, GetTaskSnapshot>) {
          w.null();  // the framing leaves "data" out for these two
        } else if constexpr (std::is_same_v<T, ResumeCredentialGranted>) {
          write_resume_credential_grant_json(data.grant, w);
        } else {
          fields::write_fields(w, data, fields::table(fields::Tag<T>{}));
        }
      },
      m);
}

}  // namespace dz::control

// Stands outside dz::control because an explicit instantiation must sit in a namespace enclosing
// its template.
template struct dz::OutOfLineVariant<dz::control::ControlMessageVariant>;
