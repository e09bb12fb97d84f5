// Strict JSON for the control protocol, the bridge protocol and the local
// API: a byte-exact compact writer and a pull reader.
//
// Why our own: the reading rules refuse repeated keys on every path, skip
// unknown members without checking their UTF-8 or depth (but still their
// syntax), accept records in array form and check exact integer widths. No
// DOM library does all of that. Both classes are single-threaded values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace dz::json {

/// A read failure: what went wrong and where reading stopped (1-based).
struct ReadError {
  std::string what;
  std::size_t line = 1;
  std::size_t column = 1;

  std::string display() const;  // "<what> at line L column C"
  std::string debug() const;    // "ReadError { what: \"...\", line: L, column: C }"
};

template <class T>
using ReadResult = Result<T, ReadError>;

enum class Kind { Object, Array, String, Number, True, False, Null };

/// A free-form JSON value. Object members are kept sorted by the byte order
/// of their keys; a repeated key keeps the later value. Numbers keep their
/// source text.
class Value {
 public:
  struct Number {
    std::string text;
  };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;  // std::string compares bytes

  Value() : v_(std::monostate{}) {}
  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v; v.v_ = b; return v; }
  static Value number(std::string text) { Value v; v.v_ = Number{std::move(text)}; return v; }
  static Value string(std::string s) { Value v; v.v_ = std::move(s); return v; }
  static Value array(Array a) { Value v; v.v_ = std::make_shared<Array>(std::move(a)); return v; }
  static Value object(Object o) { Value v; v.v_ = std::make_shared<Object>(std::move(o)); return v; }

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Number* as_number() const { return std::get_if<Number>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const;
  const Object* as_object() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

/// Compact writer appending to a caller-owned buffer. Member order is the
/// order of the calls; the caller is responsible for well-formed nesting.
class Writer {
 public:
  enum class Keys {
    AsCalled,
    /// Every object's members come out in the byte order of their keys, the
    /// order a Value map writes, whatever order they were written in: the
    /// local API's bodies keep that order while fixed shapes skip the Value.
    Sorted,
  };

  explicit Writer(std::string& out) : out_(out) {}
  Writer(std::string& out, Keys keys);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  /// Writes the member key and the colon; the next call writes its value.
  void key(std::string_view k);

  void string(std::string_view s);
  void i64(std::int64_t n);
  void u64(std::uint64_t n);
  void boolean(bool b);
  void null();
  void value(const Value& v);
  /// Appends already-serialized JSON as one value.
  void raw(std::string_view json);

  std::string& buffer() { return out_; }

 private:
  void sep();
  [[gnu::noinline, gnu::cold]] void note_open();
  [[gnu::noinline, gnu::cold]] void note_key(std::string_view k);
  [[gnu::noinline, gnu::cold]] void sort_members();
  std::string& out_;
  bool need_comma_ = false;
  // Sorted mode only (kept out of line so that the plain writer stays as
  // small and cheap as it was): for each open object, where its members
  // begin in out_, and each member's key and the offset of its first byte.
  struct OpenObject {
    std::size_t body = 0;
    std::vector<std::pair<std::string, std::size_t>> members;
  };
  std::unique_ptr<std::vector<OpenObject>> open_;
};

/// Appends `s` as a JSON string with minimal escaping: '"' and '\\'
/// escaped, \b \t \n \f \r for those controls, \u00xx (lower-case hex) for
/// the other controls below 0x20; everything else as its bytes.
void write_escaped_string(std::string& out, std::string_view s);

/// Pull reader over one complete input. Reading past an error is undefined
/// for the document but safe (every call returns an error).
class Reader {
 public:
  /// Documents nest at most this many objects and arrays.
  static constexpr std::size_t kMaxDepth = 127;

  explicit Reader(std::string_view input);

  /// Classifies the next value after whitespace without consuming it.
  ReadResult<Kind> peek();

  /// Consumes '{' (one nesting level).
  ReadResult<void> begin_object();
  /// Reads the next member's key and its ':' (and the ',' before it), or
  /// consumes '}' and returns nullopt. Keys are decoded and UTF-8 checked.
  ReadResult<std::optional<std::string>> next_key();
  /// next_key without a copy: true with `key` set to the member's key,
  /// valid until the next read on this reader; false when '}' was consumed.
  ReadResult<bool> next_member(std::string_view& key);

  /// Consumes '['.
  ReadResult<void> begin_array();
  /// True when another element follows (its ',' consumed); false when ']'
  /// was consumed.
  ReadResult<bool> next_element();

  ReadResult<std::string> read_string();
  /// read_string without a copy: `text` is valid until the next read on
  /// this reader.
  ReadResult<void> read_text(std::string_view& text);
  ReadResult<std::int64_t> read_i64();
  ReadResult<std::uint64_t> read_u64();
  ReadResult<std::uint32_t> read_u32();
  ReadResult<std::uint16_t> read_u16();
  ReadResult<bool> read_bool();
  ReadResult<void> read_null();
  /// Consumes a null and returns true, or returns false and consumes nothing.
  ReadResult<bool> try_null();

  /// Passes over one value: syntax checked (including control characters and
  /// escapes in strings), nesting depth and UTF-8 not checked. Iterative.
  /// A strict reader checks a skipped value as check_value does instead.
  ReadResult<void> skip_value();
  /// Checks one value exactly as read_value would (same faults, same texts,
  /// same positions) without building it.
  ReadResult<void> check_value();
  /// Makes skip_value check what read_value checks: a record read through a
  /// strict reader is then valid JSON by read_value's rules wherever the
  /// read succeeds, so one pass replaces a syntax check before the read.
  void set_strict(bool strict) { strict_ = strict; }
  /// Reads one free-form value (depth and UTF-8 checked).
  ReadResult<Value> read_value();
  /// Checks one value as read_value would and returns its raw bytes, for a
  /// later sub_reader (a message's "data" held until its "type" is known).
  ReadResult<std::string_view> capture_value();
  /// A reader over bytes captured from this reader: positions and nesting
  /// continue from where they stood in this input. Its `buffered()` is true.
  Reader sub_reader(std::string_view captured) const;
  bool buffered() const { return buffered_; }

  /// Succeeds when only whitespace remains.
  ReadResult<void> finish();

  /// An error at the current position. Cold: what leads to it is laid out
  /// away from the paths that read good input.
  [[gnu::cold]] ReadError error(std::string what) const;
  /// Error for a value of the wrong kind: "invalid type: found X, expected Y".
  [[gnu::cold]] ReadError type_error(std::string_view expected);

  std::size_t depth() const { return depth_; }
  std::size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }

 private:
  // What peers send is compact: a byte of whitespace is rare, so the test
  // for one stays inline and the run is skipped out of line.
  void skip_ws() {
    if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) <= ' ') skip_ws_run();
  }
  [[gnu::noinline]] void skip_ws_run();
  // Skips whitespace; true when the next byte is `c`.
  bool at(char c);
  // Consumes the string at the current position, its syntax checked (and
  // its UTF-8 and surrogates with `check_utf8`). Appends its decoded text to
  // `decoded` when given; sets `*escaped` when it holds an escape.
  ReadResult<void> scan_string(bool check_utf8, std::string* decoded, bool* escaped = nullptr);
  // The part of scan_string after the first byte that needs a look; the
  // string's text so far starts at `run`.
  ReadResult<void> scan_string_rest(bool check_utf8, std::string* decoded, bool* escaped, std::size_t run);
  // A checked string's text: its bytes in the input when it holds no
  // escape, else decoded into text_.
  ReadResult<void> scan_text(std::string_view& text);
  // With `integral`, says whether the number has neither a fraction nor an
  // exponent.
  ReadResult<std::string_view> scan_number(bool* integral = nullptr);
  bool first(std::size_t depth) const { return (first_[depth / 64] >> (depth % 64)) & 1U; }
  void set_first(std::size_t depth, bool awaits_first) {
    const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    first_[depth / 64] = awaits_first ? (first_[depth / 64] | bit) : (first_[depth / 64] & ~bit);
  }
  ReadResult<void> scan_value(bool validate);
  ReadResult<void> enter();
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name);
  struct IntegerText {
    std::size_t start = 0;
    std::string_view text;
    bool negative = false;
    bool out_of_range = false;
    std::uint64_t magnitude = 0;
  };
  // An integer lexeme (no fraction or exponent, no "-0"); the range is the
  // caller's to check.
  ReadResult<IntegerText> scan_integer(std::string_view expected);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Position bookkeeping for sub-readers.
  std::size_t base_line_ = 1;
  std::size_t base_column_ = 1;
  bool buffered_ = false;
  bool strict_ = false;
  // Containers opened by this reader, and whether the one at each nesting
  // level still awaits its first member (one bit per depth; the depth limit
  // bounds it).
  std::size_t open_ = 0;
  std::array<std::uint64_t, (kMaxDepth + 2 + 63) / 64> first_{};
  // The decoded text of the last escaped key or string read as a view.
  std::string text_;
};

/// A non-owning reference to a callable, valid for the call it is passed
/// to. Field readers are called once per field; unlike std::function this
/// never allocates.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

/// How a record reader treats keys it does not define.
enum class UnknownKeys { Skip, Refuse };

struct FieldSpec {
  std::string_view key;
  /// A required field must be present (in the object form by its key; in the
  /// array form by its position).
  bool required = true;
};

struct RecordOptions {
  UnknownKeys unknown = UnknownKeys::Skip;
  bool allow_array = true;
  /// Array form: how many leading elements must be present. Fields after
  /// that may be missing at the end of the array. Defaults to all fields.
  std::optional<std::size_t> min_array_len;
  /// Named in the error for a value of the wrong kind ("expected struct
  /// <name>"); left out when empty.
  std::string_view name;
};

/// Reads an object or array record. `read_field(i)` is called once per
/// present field with the reader positioned at its value. Duplicate keys,
/// refused unknown keys, missing required fields and wrong array lengths
/// fail with the matching error.
ReadResult<void> read_record(Reader& r, std::span<const FieldSpec> fields, const RecordOptions& options,
                             FunctionRef<ReadResult<void>(std::size_t)> read_field);

/// Reads one enumeration value: a string equal to one of `names`, or the
/// one-member object form {"name": null} (in a buffered reader the null may
/// also be {}). Returns its index.
ReadResult<std::size_t> read_enum(Reader& r, std::span<const std::string_view> names,
                                  std::string_view type_name);

/// Reads the object form of a tagged union, {"type": name, "data": value}:
/// the two members in either order, each at most once up to the closing
/// brace, other members skipped. The name is read by read_enum (a string or
/// the one-member {"name": null} form). A "data" that comes before "type" is
/// checked in place and re-read through a sub-reader once the type is known,
/// so both orders follow the same rules. `without_data(index)` answers an
/// object that has no "data" member.
template <class T>
ReadResult<T> read_tagged_object(Reader& r, std::span<const std::string_view> names, std::string_view type_name,
                                 FunctionRef<ReadResult<T>(std::size_t, Reader&)> read_data,
                                 FunctionRef<ReadResult<T>(std::size_t)> without_data) {
  auto b = r.begin_object();
  if (!b) return std::move(b).failure();
  std::optional<std::size_t> type;
  std::optional<std::string_view> held;
  bool data_seen = false;
  std::optional<T> value;
  std::string_view key;
  for (;;) {
    auto more = r.next_member(key);
    if (!more) return std::move(more).failure();
    if (!*more) break;
    if (key == "type") {
      if (type) return fail(r.error("duplicate field `type`"));
      auto t = read_enum(r, names, type_name);
      if (!t) return std::move(t).failure();
      type = *t;
      if (held) {
        Reader sub = r.sub_reader(*held);
        auto v = read_data(*type, sub);
        if (!v) return v;
        value.emplace(std::move(*v));
      }
    } else if (key == "data") {
      if (data_seen) return fail(r.error("duplicate field `data`"));
      data_seen = true;
      if (type) {
        auto v = read_data(*type, r);
        if (!v) return v;
        value.emplace(std::move(*v));
      } else {
        auto raw = r.capture_value();
        if (!raw) return std::move(raw).failure();
        held = *raw;
      }
    } else {
      auto s = r.skip_value();
      if (!s) return std::move(s).failure();
    }
  }
  if (!type) return fail(r.error("missing field `type`"));
  if (!data_seen) return without_data(*type);
  return std::move(*value);
}

/// Parses a whole document with `read` and requires only whitespace after it.
template <class T>
ReadResult<T> parse_document(std::string_view input, const std::function<ReadResult<T>(Reader&)>& read) {
  Reader r(input);
  ReadResult<T> v = read(r);
  if (!v) return v;
  auto end = r.finish();
  if (!end) return std::move(end).failure();
  return v;
}

}  // namespace dz::json
