// Field tables for the JSON records: control records and message data,
// the task bridge's commands and replies, and the local API's bodies.
// Include from .cc files only.
//
// One table per type drives both its writer and its reader, so the key order
// that is written is the order that the array form reads, and each field's
// rule for absent values lives in one place:
//
//   req(key, &T::m)               written always, required on reading
//   opt(key, &T::m)               written always, may be missing on reading
//                                 (keeps the member's default; null refused
//                                 unless the member is an optional)
//   null_when_absent(key, &T::m)  optional member: none is written as null;
//                                 missing or null reads as none
//   omit_when_absent(key, &T::m)  optional member: none leaves the key out;
//                                 missing or null reads as none
//   opt(key, &T::m, read)         as opt, the value read by `read` where a
//                                 body's own error text differs from the
//                                 shared reader's
//   omit_when_default(key, &T::m) written only when the member differs from
//                                 a default-made T's; read as opt
//
// Any of the four rules may name a value type of the field's own, as in
// req<Body>(key, &T::m): `Body::read(reader, value)` and
// `Body::write(writer, value)` then read and write the value (for an
// optional member, its contents; null and absence keep the rule's meaning).
// That is how a record holds a value with no table of its own, such as a
// tagged union, or one read with options of its own.
//
// A type gives its table as `constexpr auto table(Tag<T>)` beside the type
// (found by argument-dependent lookup), and may say
// `constexpr json::UnknownKeys unknown_keys(Tag<T>)` when it refuses keys it
// does not know; a record with a table can then sit inside another (as a
// member, in an optional or in a list), read in object or array form. The
// reading options of a top-level record (array form, array length, unknown
// keys) are given where it is read. A json::Writer in Keys::Sorted mode
// writes any table in the byte order of its keys, the order of a value map.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "control/enums.h"
#include "control/history_records.h"
#include "control/json.h"
#include "control/task_records.h"

namespace dz::control::fields {

template <class T>
struct Tag {};

template <class M>
using ValueReader = json::ReadResult<void> (*)(json::Reader&, M&);

enum class Absent { Null, Omit };

/// `V` is the field's own value type (see above), or void for the shared
/// read_into and write_value; `kOmitDefault` marks omit_when_default.
template <class S, class M, class V = void, bool kOmitDefault = false>
struct Field {
  std::string_view key;
  M S::*member;
  bool required;
  Absent absent;
  /// Reads the value in place of read_into when set.
  ValueReader<M> read = nullptr;
};

template <class V = void, class S, class M>
constexpr Field<S, M, V> req(std::string_view key, M S::*member) {
  return {key, member, true, Absent::Null};
}
template <class V = void, class S, class M>
constexpr Field<S, M, V> opt(std::string_view key, M S::*member) {
  return {key, member, false, Absent::Null};
}
template <class S, class M>
constexpr Field<S, M> opt(std::string_view key, M S::*member, ValueReader<M> read) {
  return {key, member, false, Absent::Null, read};
}
template <class V = void, class S, class M>
constexpr Field<S, std::optional<M>, V> null_when_absent(std::string_view key, std::optional<M> S::*member) {
  return {key, member, false, Absent::Null};
}
template <class V = void, class S, class M>
constexpr Field<S, std::optional<M>, V> omit_when_absent(std::string_view key, std::optional<M> S::*member) {
  return {key, member, false, Absent::Omit};
}
template <class V = void, class S, class M>
  requires std::equality_comparable<M>
constexpr Field<S, M, V, true> omit_when_default(std::string_view key, M S::*member) {
  return {key, member, false, Absent::Null};
}

// ---------------------------------------------------------------------------
// Values. Every overload is declared before the templates below so that the
// templates see all of them (the field types are not all in this namespace,
// so argument-dependent lookup would not find them).

template <class T, class F>
json::ReadResult<void> store(json::ReadResult<T>&& r, F&& set) {
  if (!r) return std::move(r).failure();
  set(std::move(*r));
  return {};
}

inline json::ReadResult<void> read_into(json::Reader& r, std::string& v) {
  return store(r.read_string(), [&](std::string x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, bool& v) {
  return store(r.read_bool(), [&](bool x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, std::uint8_t& v) {
  auto x = r.read_u16();
  if (!x) return std::move(x).failure();
  if (*x > 0xFF) return fail(r.error("invalid value: integer `" + std::to_string(*x) + "`, expected u8"));
  v = static_cast<std::uint8_t>(*x);
  return {};
}
inline json::ReadResult<void> read_into(json::Reader& r, std::uint16_t& v) {
  return store(r.read_u16(), [&](std::uint16_t x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, std::uint32_t& v) {
  return store(r.read_u32(), [&](std::uint32_t x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, std::uint64_t& v) {
  return store(r.read_u64(), [&](std::uint64_t x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, std::int64_t& v) {
  return store(r.read_i64(), [&](std::int64_t x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, json::Value& v) {
  return store(r.read_value(), [&](json::Value x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, DeviceStatus& v) {
  return store(read_device_status(r), [&](DeviceStatus x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, AgentProvider& v) {
  return store(read_agent_provider(r), [&](AgentProvider x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, CodexPermissionMode& v) {
  return store(read_codex_permission_mode(r), [&](CodexPermissionMode x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, ResumeMode& v) {
  return store(read_resume_mode(r), [&](ResumeMode x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, TaskStatus& v) {
  return store(read_task_status(r), [&](TaskStatus x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, TaskSpec& v) {
  return store(read_task_spec_json(r), [&](TaskSpec x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, ManagedTask& v) {
  return store(read_managed_task_json(r), [&](ManagedTask x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, AgentHistoryItem& v) {
  return store(read_agent_history_item_json(r), [&](AgentHistoryItem x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, ConversationHistoryItem& v) {
  return store(read_conversation_history_item_json(r), [&](ConversationHistoryItem x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, ManagedProcessSnapshotItem& v) {
  return store(read_managed_process_snapshot_item_json(r), [&](ManagedProcessSnapshotItem x) { v = std::move(x); });
}
inline json::ReadResult<void> read_into(json::Reader& r, ConversationHistoryCapability& v) {
  return store(read_conversation_history_capability_json(r), [&](ConversationHistoryCapability x) { v = x; });
}
inline json::ReadResult<void> read_into(json::Reader& r, ProcessSnapshotCapability& v) {
  return store(read_process_snapshot_capability_json(r), [&](ProcessSnapshotCapability x) { v = x; });
}
template <class T>
json::ReadResult<void> read_into(json::Reader& r, std::optional<T>& v);
template <class T>
json::ReadResult<void> read_into(json::Reader& r, std::vector<T>& v);

/// A type with a field table beside it.
template <class T>
concept HasTable = requires { table(Tag<T>{}); };
template <HasTable T>
json::ReadResult<void> read_into(json::Reader& r, T& v);

inline void write_value(json::Writer& w, const std::string& v) { w.string(v); }
inline void write_value(json::Writer& w, bool v) { w.boolean(v); }
inline void write_value(json::Writer& w, std::uint8_t v) { w.u64(v); }
inline void write_value(json::Writer& w, std::uint16_t v) { w.u64(v); }
inline void write_value(json::Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_value(json::Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_value(json::Writer& w, std::int64_t v) { w.i64(v); }
inline void write_value(json::Writer& w, const json::Value& v) { w.value(v); }
inline void write_value(json::Writer& w, DeviceStatus v) { w.string(wire_name(v)); }
inline void write_value(json::Writer& w, AgentProvider v) { w.string(wire_name(v)); }
inline void write_value(json::Writer& w, CodexPermissionMode v) { w.string(wire_name(v)); }
inline void write_value(json::Writer& w, ResumeMode v) { w.string(wire_name(v)); }
inline void write_value(json::Writer& w, TaskStatus v) { w.string(wire_name(v)); }
inline void write_value(json::Writer& w, const TaskSpec& v) { write_task_spec_json(v, w); }
inline void write_value(json::Writer& w, const ManagedTask& v) { write_managed_task_json(v, w); }
inline void write_value(json::Writer& w, const AgentHistoryItem& v) { write_agent_history_item_json(v, w); }
inline void write_value(json::Writer& w, const ConversationHistoryItem& v) {
  write_conversation_history_item_json(v, w);
}
inline void write_value(json::Writer& w, const ManagedProcessSnapshotItem& v) {
  write_managed_process_snapshot_item_json(v, w);
}
inline void write_value(json::Writer& w, const ConversationHistoryCapability& v) {
  write_conversation_history_capability_json(v, w);
}
inline void write_value(json::Writer& w, const ProcessSnapshotCapability& v) {
  write_process_snapshot_capability_json(v, w);
}
template <class T>
void write_value(json::Writer& w, const std::vector<T>& v);
template <HasTable T>
void write_value(json::Writer& w, const T& v);

template <class T>
json::ReadResult<void> read_into(json::Reader& r, std::optional<T>& v) {
  auto is_null = r.try_null();
  if (!is_null) return std::move(is_null).failure();
  if (*is_null) {
    v.reset();
    return {};
  }
  T inner{};
  auto got = read_into(r, inner);
  if (!got) return got;
  v = std::move(inner);
  return {};
}

template <class T>
json::ReadResult<void> read_into(json::Reader& r, std::vector<T>& v) {
  auto b = r.begin_array();
  if (!b) return b;
  v.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).failure();
    if (!*more) return {};
    T item{};
    auto got = read_into(r, item);
    if (!got) return got;
    v.push_back(std::move(item));
  }
}

template <class T>
void write_value(json::Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& item : v) write_value(w, item);
  w.end_array();
}

// ---------------------------------------------------------------------------
// Whole records.

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class V, class T>
void write_by(json::Writer& w, const T& v) {
  if constexpr (std::is_void_v<V>) {
    write_value(w, v);
  } else {
    V::write(w, v);
  }
}

/// The member values of a default-made S, for omit_when_default.
template <class S>
const S& defaults_of() {
  static const S defaults{};
  return defaults;
}

template <class S, class M, class V, bool kOmitDefault>
void write_field(json::Writer& w, const S& s, const Field<S, M, V, kOmitDefault>& f) {
  const M& v = s.*f.member;
  if constexpr (IsOptional<M>::value) {
    if (!v) {
      if (f.absent == Absent::Omit) return;
      w.key(f.key);
      w.null();
      return;
    }
    w.key(f.key);
    write_by<V>(w, *v);
  } else {
    if constexpr (kOmitDefault) {
      if (v == defaults_of<S>().*f.member) return;
    }
    w.key(f.key);
    write_by<V>(w, v);
  }
}

/// Writes the members of `s` in table order, without the braces: for an
/// answer that adds members of its own beside a record's.
template <class S, class... Fs>
void write_members(json::Writer& w, const S& s, const std::tuple<Fs...>& table) {
  std::apply([&](const auto&... f) { (write_field(w, s, f), ...); }, table);
}

/// Writes `s` as one compact object, keys in table order.
template <class S, class... Fs>
void write_fields(json::Writer& w, const S& s, const std::tuple<Fs...>& table) {
  w.begin_object();
  write_members(w, s, table);
  w.end_object();
}

template <class S, class M, class V, bool kOmitDefault>
json::ReadResult<void> read_member(json::Reader& r, S& s, const Field<S, M, V, kOmitDefault>& f) {
  if constexpr (std::is_void_v<V>) {
    if (f.read) return f.read(r, s.*f.member);
    return read_into(r, s.*f.member);
  } else if constexpr (IsOptional<M>::value) {
    auto is_null = r.try_null();
    if (!is_null) return std::move(is_null).failure();
    M& v = s.*f.member;
    if (*is_null) {
      v.reset();
      return {};
    }
    typename M::value_type inner{};
    auto got = V::read(r, inner);
    if (!got) return got;
    v = std::move(inner);
    return {};
  } else {
    return V::read(r, s.*f.member);
  }
}

template <class S, class Tuple, std::size_t... Is>
json::ReadResult<void> read_field_at(json::Reader& r, S& s, const Tuple& table, std::size_t i,
                                     std::index_sequence<Is...>) {
  json::ReadResult<void> out;
  (void)((i == Is ? (out = read_member(r, s, std::get<Is>(table)), true) : false) || ...);
  return out;
}

/// The table's keys and whether each is required, for json::read_record.
template <class... Fs>
std::array<json::FieldSpec, sizeof...(Fs)> field_specs(const std::tuple<Fs...>& table) {
  return std::apply(
      [](const auto&... f) { return std::array<json::FieldSpec, sizeof...(Fs)>{json::FieldSpec{f.key, f.required}...}; },
      table);
}

/// Reads the value of the table's field `i` into `s`; for a reader that
/// drives json::read_record itself to check something between fields.
template <class S, class... Fs>
json::ReadResult<void> read_field(json::Reader& r, S& s, const std::tuple<Fs...>& table, std::size_t i) {
  return read_field_at(r, s, table, i, std::index_sequence_for<Fs...>{});
}

/// Reads `s` from an object (or, when the options allow it, the array form)
/// by the table. Fields that are missing keep their default values.
template <class S, class... Fs>
json::ReadResult<void> read_fields(json::Reader& r, S& s, const std::tuple<Fs...>& table,
                                   const json::RecordOptions& options) {
  const auto specs = field_specs(table);
  auto seen = json::read_record(r, specs, options, [&](std::size_t i) { return read_field(r, s, table, i); });
  if (!seen) return std::move(seen).failure();
  return {};
}

/// Reads a new S by the table (see read_fields).
template <class S, class Table>
json::ReadResult<S> read_record_of(json::Reader& r, const Table& table, const json::RecordOptions& options) {
  S s{};
  auto got = read_fields(r, s, table, options);
  if (!got) return std::move(got).failure();
  return s;
}

/// Whether records of type T skip or refuse keys they do not know; a type
/// that refuses them says so with an overload beside its table.
template <class T>
constexpr json::UnknownKeys unknown_keys(Tag<T>) {
  return json::UnknownKeys::Skip;
}

/// The options of a record read inside another: object or array form, and
/// the record's own rule for unknown keys.
template <class T>
json::RecordOptions nested_options() {
  json::RecordOptions o;
  o.unknown = unknown_keys(Tag<T>{});
  return o;
}

template <HasTable T>
json::ReadResult<void> read_into(json::Reader& r, T& v) {
  return read_fields(r, v, table(Tag<T>{}), nested_options<T>());
}

template <HasTable T>
void write_value(json::Writer& w, const T& v) {
  write_fields(w, v, table(Tag<T>{}));
}

}  // namespace dz::control::fields
