/*
 * Writes and reads JSON text without building a tree unless a caller asks for one. The Writer
 * appends to the caller's string and remembers whether a comma is due; its sorted mode also notes
 * where each member starts and reorders the members when their object closes. The Reader is a
 * cursor over a text view, and its failures carry a line and a column. A container is read with
 * begin_object or begin_array, then next_member or next_element until it returns false, with one
 * value consumed after each true. read_record and read_enum build on these calls, guided by a
 * table of fields or names.
 */
#include "control/json.h"

#include "control/unicode_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace dz::json {

namespace {

// The four whitespace characters of JSON. Others, such as a form feed, are refused where a value
// is expected.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit, which the caller turns into
// "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = s.size() - i;
  // Tests the offset against the remaining length before it reads, so a sequence cut off by the
  // end of the text is invalid and nothing past the end is touched.
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII characters, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // E0 followed by a byte below A0 would encode a value under U+0800, which fits in two bytes.
    // ED followed by a byte above 9F would encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 90 begins at U+10000, the first value that needs four bytes, and F4 8F ends at U+10FFFF,
    // the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Marks (with its high bit) each of the eight bytes of `w` that is a
// quote, a backslash or a control below 0x20, and with `non_ascii` each
// byte from 0x80 up. In each test a byte's borrow can only mark bytes above
// a byte that the test rightly marks, so the lowest mark is exact: the
// first byte to look at is at countr_zero(marks) / 8 (little-endian).
constexpr std::uint64_t special_bytes(std::uint64_t w, bool non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // The XOR turns a byte equal to the wanted character into zero, and subtracting 1 from a zero
  // byte sets its high bit. The `& ~` part drops bytes whose high bit was set beforehand. With a
  // quote as the third byte the lowest mark is bit 23, and 23 / 8 gives index 2.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t marks = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
  return (non_ascii ? marks | w : marks) & kHigh;
}
static_assert(std::endian::native == std::endian::little);

// The first byte at or after `pos` that a string reader must look at: a
// quote, a backslash, a control or a non-ASCII byte (or the end). Plain
// ASCII goes eight bytes a step: most of a long string, and all of the
// megabyte outputs an app-server reply carries.
[[gnu::always_inline]] inline std::size_t plain_text_end(std::string_view in, std::size_t pos) {
  // `pos` must not exceed the size, or the unsigned subtraction wraps and the loop reads past the
  // end. memcpy loads the word without asking for alignment.
  while (in.size() - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + pos, 8);
    const std::uint64_t special = special_bytes(w, true);
    if (special != 0) return pos + static_cast<std::size_t>(std::countr_zero(special) / 8);
    pos += 8;
  }
  while (pos < in.size()) {
    const unsigned char b = static_cast<unsigned char>(in[pos]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++pos;
  }
  return pos;
}

// Equality of two short texts (keys, variant names) without a call to
// memcmp, which costs more than the compare for a handful of bytes.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; a.size() - i >= 8; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Where the string whose text starts at `start` closes, when nothing before
// its closing quote needs a look (the usual key or value); npos otherwise.
[[gnu::always_inline]] inline std::size_t plain_string_end(std::string_view in, std::size_t start) {
  // An escape, a control, a non-ASCII byte or the end of input all give npos. The caller then
  // takes the full scan, which decodes the text or names the error.
  const std::size_t end = plain_text_end(in, start);
  return end < in.size() && in[end] == '"' ? end : std::string_view::npos;
}

// The words for "invalid type" errors; both boolean kinds read the same.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Object: return "map";
    case Kind::Array: return "sequence";
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::True:
    case Kind::False: return "boolean";
    case Kind::Null: return "null";
  }
  return "value";
}

}  // namespace

// ---------------------------------------------------------------------------
// ReadError

std::string ReadError::display() const {
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::debug() const {
  std::string out = "Error(\"";
  for (char c : what) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
  return out;
}

// ---------------------------------------------------------------------------
// Value

Kind Value::kind() const {
  // The cases are the positions of the alternatives in v_, so reordering that variant means
  // changing these numbers. A boolean is split into two kinds by its value, and operator== relies
  // on that.
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return *std::get_if<bool>(&v_) ? Kind::True : Kind::False;
    case 2: return Kind::Number;
    case 3: return Kind::String;
    case 4: return Kind::Array;
    default: return Kind::Object;
  }
}

// Null when the value is of another kind. The pointer is borrowed: it stays good only while some
// Value still holds the array.
const Value::Array* Value::as_array() const {
  auto p = std::get_if<std::shared_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Object* Value::as_object() const {
  auto p = std::get_if<std::shared_ptr<Object>>(&v_);
  return p ? p->get() : nullptr;
}

// Compares contents, not pointers, and goes down into arrays and objects. Numbers compare by their
// text, so 1, 1.0 and 1e0 are three different values.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
    case Kind::True:
    case Kind::False: return true;
    case Kind::Number: return a.as_number()->text == b.as_number()->text;
    case Kind::String: return *a.as_string() == *b.as_string();
    case Kind::Array: return *a.as_array() == *b.as_array();
    case Kind::Object: return *a.as_object() == *b.as_object();
  }
  return false;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Length of the prefix of `s` that goes out as its own bytes: everything
// but '"', '\\' and the controls below 0x20, eight bytes a step (bytes
// from 0x80 up need no escape here).
std::size_t escape_free_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; s.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t special = special_bytes(w, false);
    if (special != 0) return i + static_cast<std::size_t>(std::countr_zero(special) / 8);
  }
  for (; i < s.size(); ++i) {
    if (needs_escape(static_cast<unsigned char>(s[i]))) return i;
  }
  return i;
}

// Appends s[at..] escaped, where s[at] is a byte that needs an escape.
void append_escaped_rest(std::string& out, std::string_view s, std::size_t at) {
  // Alternates between one escaped byte and a run of plain bytes copied whole. Because
  // needs_escape is tested first, the run is at least one byte long and the loop moves on.
  while (at < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (!needs_escape(c)) {
      const std::size_t plain = escape_free_prefix(s.substr(at));
      out.append(s.data() + at, plain);
      at += plain;
      continue;
    }
    ++at;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
      }
    }
  }
}

// Appends `lead` (when not 0), `s` as a JSON string, and `trail` (when not
// 0). A short text that needs no escape, the usual key or value, goes out
// in one append.
void append_quoted(std::string& out, char lead, std::string_view s, char trail) {
  // The buffer is four bytes longer than this limit: room for lead, two quotes and trail around
  // 120 bytes of text.
  constexpr std::size_t kShort = 120;
  if (s.size() <= kShort) {
    // One pass: each eight bytes checked and copied beside the quotes.
    char buf[kShort + 4];
    std::size_t n = 0;
    if (lead != 0) buf[n++] = lead;
    buf[n++] = '"';
    std::size_t i = 0;
    bool plain = true;
    for (; s.size() - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Nothing has reached `out` yet, so giving up just abandons the buffer, and the general path
      // below starts again from the first byte of `s`.
      if (special_bytes(w, false) != 0) {
        plain = false;
        break;
      }
      std::memcpy(buf + n + i, &w, 8);
    }
    // Handles the last seven bytes or fewer. Testing `plain` first keeps this loop from running
    // when the word loop has already given up.
    for (; plain && i < s.size(); ++i) {
      if (needs_escape(static_cast<unsigned char>(s[i]))) plain = false;
      buf[n + i] = s[i];
    }
    if (plain) {
      n += s.size();
      buf[n++] = '"';
      if (trail != 0) buf[n++] = trail;
      out.append(buf, n);
      return;
    }
  }
  const std::size_t plain = escape_free_prefix(s);
  if (lead != 0) out.push_back(lead);
  out.push_back('"');
  out.append(s.data(), plain);
  append_escaped_rest(out, s, plain);
  out.push_back('"');
  if (trail != 0) out.push_back(trail);
}

}  // namespace

// The output includes the surrounding quotes. No comma is added, since this works without a
// Writer.
void write_escaped_string(std::string& out, std::string_view s) { append_quoted(out, 0, s, 0); }

// need_comma_ is set after a finished value and cleared after an opening bracket and after a key.
// Values in a row are thus separated, while a value directly after its key is not.
void Writer::sep() {
  if (need_comma_) out_.push_back(',');
}

// open_ doubles as the mode flag: while it is null, keys go out in the order they are written and
// the sorting code is skipped.
Writer::Writer(std::string& out, Keys keys) : out_(out) {
  if (keys == Keys::Sorted) open_ = std::make_unique<std::vector<OpenObject>>();
}

Writer::~Writer() = default;

void Writer::begin_object() {
  sep();
  out_.push_back('{');
  need_comma_ = false;
  // Must come after the brace is written, because note_open takes the current output size as the
  // start of the members.
  if (open_) [[unlikely]] note_open();
}

void Writer::end_object() {
  // Must come before the closing brace, so that the output from the recorded start onwards is the
  // member list and nothing else.
  if (open_) [[unlikely]] sort_members();
  out_.push_back('}');
  need_comma_ = true;
}

// The sorted mode's bookkeeping stays out of line: inlined, it made every
// key() of the plain writer pay for a larger stack frame.
void Writer::note_open() { open_->push_back(OpenObject{out_.size(), {}}); }

// Keeps the unescaped key for sorting and the offset of its opening quote in the output. Does
// nothing when no object is open.
void Writer::note_key(std::string_view k) {
  if (!open_->empty()) open_->back().members.emplace_back(std::string(k), out_.size());
}

// Rewrites the members of the innermost open object in key order. Each
// member runs from its key to the comma before the next one; objects nested
// in a member were sorted when they closed and keep their length.
void Writer::sort_members() {
  if (open_->empty()) return;
  OpenObject o = std::move(open_->back());
  open_->pop_back();
  // Fewer than two members are in order already. The entry has been popped by now, which keeps
  // open_ in step with the nesting on this path too.
  if (o.members.size() < 2) return;
  // A copy is needed: the pieces below are views, and out_ is cut back and refilled from them.
  const std::string body = out_.substr(o.body);
  std::vector<std::string_view> texts;
  texts.reserve(o.members.size());
  for (std::size_t i = 0; i < o.members.size(); ++i) {
    const std::size_t begin = o.members[i].second - o.body;
    // The extra 1 drops the comma before the next key. In "b":1,"a":22 the members start at 0 and
    // 6, so the first piece is bytes 0 to 4 and the last one runs to the end of the body.
    const std::size_t end = i + 1 < o.members.size() ? o.members[i + 1].second - o.body - 1 : body.size();
    texts.emplace_back(body.data() + begin, end - begin);
  }
  std::vector<std::size_t> order(o.members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes and leaves the pieces in place. Being stable, it keeps members with the same key
  // in the order they were written.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return o.members[a].first < o.members[b].first; });
  // The same pieces and the same number of commas go back, so the length does not change and the
  // offsets noted for enclosing objects stay right.
  out_.resize(o.body);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out_.push_back(',');
    out_.append(texts[order[i]]);
  }
}
void Writer::begin_array() { sep(); out_.push_back('['); need_comma_ = false; }
void Writer::end_array() { out_.push_back(']'); need_comma_ = true; }

void Writer::key(std::string_view k) {
  const char lead = need_comma_ ? ',' : 0;
  // Here the comma goes out on its own first, so that the noted offset is that of the key's quote.
  // sort_members counts on the comma being the one byte before the next key.
  if (open_) [[unlikely]] {
    sep();
    note_key(k);
    append_quoted(out_, 0, k, ':');
  } else {
    append_quoted(out_, lead, k, ':');
  }
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  append_quoted(out_, need_comma_ ? ',' : 0, s, 0);
  need_comma_ = true;
}

void Writer::i64(std::int64_t n) {
  // Holds a comma and 20 characters, the length of -9223372036854775808 and also of the largest
  // u64 in the next method. to_chars therefore cannot run out of room, and its error code is not
  // examined.
  char buf[24];
  char* p = buf;
  if (need_comma_) *p++ = ',';
  auto r = std::to_chars(p, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  need_comma_ = true;
}

void Writer::u64(std::uint64_t n) {
  char buf[24];
  char* p = buf;
  if (need_comma_) *p++ = ',';
  auto r = std::to_chars(p, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  need_comma_ = true;
}

void Writer::boolean(bool b) { sep(); out_ += b ? "true" : "false"; need_comma_ = true; }
void Writer::null() { sep(); out_ += "null"; need_comma_ = true; }
// Adds the comma when one is due and nothing else. The text is neither checked nor escaped, so it
// must be exactly one complete JSON value.
void Writer::raw(std::string_view json) { sep(); out_.append(json); need_comma_ = true; }

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::True: boolean(true); break;
    case Kind::False: boolean(false); break;
    case Kind::Number: raw(v.as_number()->text); break;
    case Kind::String: string(*v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const Value& e : *v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view input) : in_(input) {}

void Reader::skip_ws_run() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Moves past whitespace whatever the answer, but does not consume `c` itself.
bool Reader::at(char c) {
  skip_ws();
  return pos_ < in_.size() && in_[pos_] == c;
}

// Counts lines from the start of the input on each call, so successful reads pay nothing for
// positions. Columns count bytes, not characters: after a newline the column is 1 plus the bytes
// passed. The position is that of pos_, which is why callers move it back when an error should
// point at the start of a value.
ReadError Reader::error(std::string what) const {
  std::size_t line = base_line_;
  std::size_t column = base_column_;
  std::size_t end = std::min(pos_, in_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return ReadError{std::move(what), line, column};
}

// Judges by the first character and consumes only whitespace. For `t`, `f` and `n` the result is
// provisional: read_bool, read_null and try_null still compare the whole literal.
ReadResult<Kind> Reader::peek() {
  skip_ws();
  if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
  char c = in_[pos_];
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      return fail(error("expected value"));
  }
}

ReadError Reader::type_error(std::string_view expected) {
  auto k = peek();
  // At the end of the input, or on a character that starts no value, peek's own error is more
  // exact than a type mismatch.
  if (!k) return k.error();
  return error(std::string("invalid type: ") + kind_name(*k) + ", expected " + std::string(expected));
}

// Steps over a bracket that the caller has already checked. depth_ counts towards kMaxDepth and
// includes levels inherited from an outer reader, while open_ counts the containers opened here.
// The limit is tested before set_first records anything for the new level.
ReadResult<void> Reader::enter() {
  ++pos_;
  ++depth_;
  if (depth_ > kMaxDepth) return fail(error("recursion limit exceeded"));
  ++open_;
  set_first(depth_, true);
  return {};
}

ReadResult<void> Reader::begin_object() {
  // The usual case needs one comparison. Otherwise peek runs, to tell the end of input and
  // malformed text from a value of the wrong kind.
  if (at('{')) return enter();
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k != Kind::Object) return fail(type_error("map"));
  return enter();
}

ReadResult<void> Reader::begin_array() {
  if (at('[')) return enter();
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k != Kind::Array) return fail(type_error("sequence"));
  return enter();
}

// Returns an owned copy of the key, for callers that keep it while they read the value. An empty
// optional marks the end of the object.
ReadResult<std::optional<std::string>> Reader::next_key() {
  std::string_view key;
  auto more = next_member(key);
  if (!more) return std::move(more).failure();
  if (!*more) return std::optional<std::string>{};
  return std::optional<std::string>(std::in_place, key);
}

// Stops just after the colon, and the caller must consume the value before calling again. False
// means the closing brace has been taken. `key` is a view of the input, or of text_ when the key
// holds an escape, so it must be used or copied before another string is read.
ReadResult<bool> Reader::next_member(std::string_view& key) {
  skip_ws();
  // depth_ cannot serve for this test, because a sub-reader inherits it without having opened
  // anything. Without the test, a stray brace would bring the counters below what this reader
  // opened.
  if (open_ == 0) return fail(error("no open object"));
  if (pos_ >= in_.size()) return fail(error("EOF while parsing an object"));
  char c = in_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    --open_;
    return false;
  }
  // The flag of the current level is true until its first member, when no comma is due. After that
  // exactly one comma must precede a key, and a brace straight after the comma is an error.
  if (!first(depth_)) {
    if (c != ',') return fail(error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= in_.size()) return fail(error("EOF while parsing an object"));
    if (in_[pos_] == '}') return fail(error("trailing comma"));
  }
  if (pos_ >= in_.size() || in_[pos_] != '"') return fail(error("key must be a string"));
  set_first(depth_, false);
  auto text = scan_text(key);
  if (!text) return std::move(text).failure();
  skip_ws();
  if (pos_ >= in_.size()) return fail(error("EOF while parsing an object"));
  if (in_[pos_] != ':') return fail(error("expected `:`"));
  ++pos_;
  return true;
}

ReadResult<bool> Reader::next_element() {
  skip_ws();
  if (open_ == 0) return fail(error("no open array"));
  if (pos_ >= in_.size()) return fail(error("EOF while parsing a list"));
  char c = in_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    --open_;
    return false;
  }
  if (!first(depth_)) {
    if (c != ',') return fail(error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    // The end of input after a comma is not tested here; the read of the element that follows
    // reports it.
    if (pos_ < in_.size() && in_[pos_] == ']') return fail(error("trailing comma"));
  }
  set_first(depth_, false);
  return true;
}

// pos_ must be at the opening quote and ends up after the closing one. `decoded` may be null to
// step over the string; otherwise the text is appended to what it holds. `escaped` is set on an
// escape but not cleared, so the caller must initialise it.
ReadResult<void> Reader::scan_string(bool check_utf8, std::string* decoded, bool* escaped) {
  // in_[pos_] == '"'
  ++pos_;
  const std::size_t run = pos_;
  pos_ = plain_text_end(in_, pos_);
  // Most strings are plain text up to their closing quote: nothing to
  // decode or check byte by byte.
  if (pos_ < in_.size() && in_[pos_] == '"') {
    if (decoded) decoded->append(in_.data() + run, pos_ - run);
    ++pos_;
    return {};
  }
  return scan_string_rest(check_utf8, decoded, escaped, run);
}

// `run` marks the first input byte that was passed but not yet copied; such bytes are appended in
// one piece at the next escape or at the closing quote. In ab\ncd, "ab" is copied at the
// backslash, then the newline is added, `run` moves to the c, and "cd" is copied at the quote.
ReadResult<void> Reader::scan_string_rest(bool check_utf8, std::string* decoded, bool* escaped, std::size_t run) {
  const bool keep = decoded != nullptr;
  for (;;) {
    pos_ = plain_text_end(in_, pos_);
    if (pos_ >= in_.size()) return fail(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      if (keep) decoded->append(in_.data() + run, pos_ - run);
      ++pos_;
      return {};
    }
    if (c < 0x20) return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c == '\\') {
      if (escaped) *escaped = true;
      if (keep) decoded->append(in_.data() + run, pos_ - run);
      ++pos_;
      if (pos_ >= in_.size()) return fail(error("EOF while parsing a string"));
      char e = in_[pos_++];
      switch (e) {
        case '"': if (keep) decoded->push_back('"'); break;
        case '\\': if (keep) decoded->push_back('\\'); break;
        case '/': if (keep) decoded->push_back('/'); break;
        case 'b': if (keep) decoded->push_back('\b'); break;
        case 'f': if (keep) decoded->push_back('\f'); break;
        case 'n': if (keep) decoded->push_back('\n'); break;
        case 'r': if (keep) decoded->push_back('\r'); break;
        case 't': if (keep) decoded->push_back('\t'); break;
        case 'u': {
          auto read_hex4 = [&](std::uint32_t& v) -> bool {
            if (in_.size() - pos_ < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hex_value(in_[pos_ + static_cast<std::size_t>(i)]);
              if (h < 0) return false;
              v = v * 16 + static_cast<std::uint32_t>(h);
            }
            pos_ += 4;
            return true;
          };
          std::uint32_t cp;
          if (!read_hex4(cp)) return fail(error("invalid escape"));
          // Without check_utf8 the four digits are checked and then dropped. The callers that pass
          // false also pass no `decoded`, so nothing is lost.
          if (check_utf8) {
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
                return fail(error("unexpected end of hex escape"));
              }
              pos_ += 2;
              std::uint32_t lo;
              if (!read_hex4(lo)) return fail(error("invalid escape"));
              if (lo < 0xDC00 || lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (keep) append_utf8(*decoded, cp);
          }
          break;
        }
        default:
          return fail(error("invalid escape"));
      }
      // The escape went out in decoded form, so the bytes still to be copied begin behind it.
      run = pos_;
      continue;
    }
    if (c >= 0x80) {
      // Whole sequences are stepped over, so a continuation byte met here has no lead byte and is
      // invalid. The bytes stay part of the run and are copied with it.
      if (check_utf8) {
        std::size_t n = utf8_sequence(in_, pos_);
        if (n == 0) return fail(error("invalid unicode code point"));
        pos_ += n;
      } else {
        ++pos_;
      }
      continue;
    }
    ++pos_;
  }
}

ReadResult<std::string> Reader::read_string() {
  if (at('"')) {
    // For a plain string the closing quote is found first and the result is built in one
    // construction. Text with escapes or non-ASCII bytes goes through scan_string instead.
    const std::size_t end = plain_string_end(in_, pos_ + 1);
    if (end != std::string_view::npos) {
      std::string out(in_.data() + pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return out;
    }
    std::string out;
    auto s = scan_string(true, &out);
    if (!s) return std::move(s).failure();
    return out;
  }
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k != Kind::String) return fail(type_error("a string"));
  std::string out;
  auto s = scan_string(true, &out);
  if (!s) return std::move(s).failure();
  return out;
}

// Avoids the copy that read_string makes. The view lasts as long as the input, or, for text with
// an escape, until the next such text is read.
ReadResult<void> Reader::read_text(std::string_view& text) {
  if (at('"')) return scan_text(text);
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k != Kind::String) return fail(type_error("a string"));
  return scan_text(text);
}

ReadResult<void> Reader::scan_text(std::string_view& text) {
  // Most texts hold no escape: their bytes in the input are their value.
  const std::size_t start = pos_;
  const std::size_t end = plain_string_end(in_, start + 1);
  if (end != std::string_view::npos) {
    text = in_.substr(start + 1, end - start - 1);
    pos_ = end + 1;
    return {};
  }
  // The first pass checks the string and notes whether it holds an escape. Non-ASCII text without
  // one is still its own value, so it needs no copy.
  bool escaped = false;
  auto s = scan_string(true, nullptr, &escaped);
  if (!s) return s;
  if (!escaped) {
    // pos_ is now behind the closing quote, which is start + 2 plus the length of the text.
    text = in_.substr(start + 1, pos_ - start - 2);
    return {};
  }
  // The second pass starts again at the opening quote and decodes into text_. This overwrites what
  // an earlier view of text_ showed.
  pos_ = start;
  text_.clear();
  auto again = scan_string(true, &text_);
  if (!again) return again;
  text = text_;
  return {};
}

// Checks the JSON number grammar and returns the text unconverted, so no range or precision is
// lost here. `integral` becomes false on any fraction or exponent, even when the value is whole,
// as in 1.0 or 1e3.
ReadResult<std::string_view> Reader::scan_number(bool* integral) {
  std::size_t start = pos_;
  bool whole = true;
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
  // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
  if (in_[pos_] == '0') {
    ++pos_;
    if (pos_ < in_.size() && is_digit(in_[pos_])) return fail(error("invalid number"));
  } else if (is_digit(in_[pos_])) {
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  } else {
    return fail(error("invalid number"));
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    whole = false;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) return fail(error("invalid number"));
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    whole = false;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) return fail(error("invalid number"));
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (integral) *integral = whole;
  return in_.substr(start, pos_ - start);
}

namespace {

// Parses an integer lexeme. Fractions, exponents and "-0" are refused: an
// integer field takes only a plain integer.
enum class IntParse { Ok, NotInteger, OutOfRange };

// `lex` is a number that scan_number accepted and `integral` its word on
// whether it has a fraction or an exponent, so `digits` below holds digits
// only, with no leading zero.
IntParse parse_int_lexeme(std::string_view lex, bool integral, bool& negative, std::uint64_t& magnitude) {
  negative = !lex.empty() && lex[0] == '-';
  std::string_view digits = negative ? lex.substr(1) : lex;
  if (!integral || digits.empty()) return IntParse::NotInteger;
  if (negative && digits == "0") return IntParse::NotInteger;
  std::uint64_t v = 0;
  // Nineteen digits never overflow; only a longer lexeme needs the checks.
  if (digits.size() <= 19) {
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    magnitude = v;
    return IntParse::Ok;
  }
  // Twenty digits may still fit: 18446744073709551615 passes, while 18446744073709551616 overflows
  // in the last addition. On overflow `magnitude` is left unset.
  for (char c : digits) {
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return IntParse::OutOfRange;
    }
  }
  magnitude = v;
  return IntParse::Ok;
}

}  // namespace

// Returns sign and magnitude separately and leaves the range to the typed readers. `start` is kept
// so that they can point an error at the number after pos_ has moved past it.
ReadResult<Reader::IntegerText> Reader::scan_integer(std::string_view expected) {
  skip_ws();
  if (pos_ >= in_.size() || (in_[pos_] != '-' && !is_digit(in_[pos_]))) {
    auto k = peek();
    if (!k) return std::move(k).failure();
    return fail(type_error(expected));
  }
  IntegerText out;
  out.start = pos_;
  // The usual integer: at most nineteen digits, no leading zero, not "-0",
  // and no fraction or exponent after it. Anything else takes the general
  // path below, which gives every refusal its text.
  {
    std::size_t p = pos_;
    const bool negative = in_[p] == '-';
    if (negative) ++p;
    const std::size_t first = p;
    std::uint64_t v = 0;
    while (p < in_.size() && p - first < 19 && is_digit(in_[p])) v = v * 10 + static_cast<std::uint64_t>(in_[p++] - '0');
    const std::size_t n = p - first;
    const bool ends = p == in_.size() || (!is_digit(in_[p]) && in_[p] != '.' && in_[p] != 'e' && in_[p] != 'E');
    // `ends` is false when a twentieth digit, a point or an exponent letter follows. The last test
    // lets a lone 0 through and sends 01 and -0 to the general path, which refuses the first as an
    // invalid number and the second as a floating point.
    if (n > 0 && ends && (in_[first] != '0' || (n == 1 && !negative))) {
      out.text = in_.substr(pos_, p - pos_);
      out.negative = negative;
      out.magnitude = v;
      pos_ = p;
      return out;
    }
  }
  bool integral = false;
  auto lex = scan_number(&integral);
  if (!lex) return std::move(lex).failure();
  out.text = *lex;
  IntParse p = parse_int_lexeme(out.text, integral, out.negative, out.magnitude);
  if (p == IntParse::NotInteger) {
    // Moves back so that the error points at the number's first character. out.text is a view of
    // the input and is not affected.
    pos_ = out.start;
    return fail(error("invalid type: floating point `" + std::string(out.text) + "`, expected " +
                      std::string(expected)));
  }
  out.out_of_range = p == IntParse::OutOfRange;
  return out;
}

ReadResult<std::int64_t> Reader::read_i64() {
  auto n = scan_integer("i64");
  if (!n) return std::move(n).failure();
  // The two limits differ by one because i64 reaches one further down than up: 9223372036854775808
  // is valid only with a minus sign.
  if (n->out_of_range || (!n->negative && n->magnitude > 9223372036854775807ULL) ||
      (n->negative && n->magnitude > 9223372036854775808ULL)) {
    pos_ = n->start;
    return fail(error("number out of range: `" + std::string(n->text) + "`, expected i64"));
  }
  // Negated as unsigned, since the magnitude of the smallest i64 has no positive i64. 0 -
  // 9223372036854775808 wraps to the same bits, which convert to that minimum.
  if (n->negative) return static_cast<std::int64_t>(0 - n->magnitude);
  return static_cast<std::int64_t>(n->magnitude);
}

ReadResult<std::uint64_t> Reader::read_u64() {
  auto n = scan_integer("u64");
  if (!n) return std::move(n).failure();
  // Tested before the range, so -99999999999999999999 is reported as a negative value and not as
  // out of range.
  if (n->negative) {
    pos_ = n->start;
    return fail(error("invalid value: integer `" + std::string(n->text) + "`, expected u64"));
  }
  if (n->out_of_range) {
    pos_ = n->start;
    return fail(error("number out of range: `" + std::string(n->text) + "`, expected u64"));
  }
  return n->magnitude;
}

// Reads as u64 and then narrows, so the smaller types share one set of checks. `name` appears only
// in error texts.
ReadResult<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view name) {
  std::size_t start = pos_;
  auto v = read_u64();
  if (!v) {
    auto e = std::move(v).error();
    // The type stands at the end of the message, hence the search from the back; 12 is the length
    // of the text being replaced. Errors that do not name the type, such as the end of input, pass
    // through unchanged.
    auto at = e.what.rfind("expected u64");
    if (at != std::string::npos) e.what.replace(at, 12, "expected " + std::string(name));
    return fail(std::move(e));
  }
  if (*v > max) {
    // read_u64 has moved past the number, so the position is restored and the whitespace skipped
    // again. 70000 read as u16 gives "invalid value: integer `70000`, expected u16", pointing at
    // the 7.
    pos_ = start;
    skip_ws();
    return fail(error("invalid value: integer `" + std::to_string(*v) + "`, expected " + std::string(name)));
  }
  return *v;
}

ReadResult<std::uint32_t> Reader::read_u32() {
  auto v = read_unsigned(0xFFFFFFFFULL, "u32");
  if (!v) return std::move(v).failure();
  return static_cast<std::uint32_t>(*v);
}

ReadResult<std::uint16_t> Reader::read_u16() {
  auto v = read_unsigned(0xFFFFULL, "u16");
  if (!v) return std::move(v).failure();
  return static_cast<std::uint16_t>(*v);
}

namespace {
// `pos` must not exceed the size. What follows the literal is not examined: in truex the first
// four bytes match, and the x is left as the next thing to read.
bool literal_at(std::string_view in, std::size_t pos, std::string_view lit) {
  return in.size() - pos >= lit.size() && in.compare(pos, lit.size(), lit) == 0;
}
}  // namespace

ReadResult<bool> Reader::read_bool() {
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k == Kind::True && literal_at(in_, pos_, "true")) {
    pos_ += 4;
    return true;
  }
  if (*k == Kind::False && literal_at(in_, pos_, "false")) {
    pos_ += 5;
    return false;
  }
  // The first letter promised a boolean, but the literal is incomplete or misspelt, as in tru.
  if (*k == Kind::True || *k == Kind::False) return fail(error("expected ident"));
  return fail(type_error("a boolean"));
}

ReadResult<void> Reader::read_null() {
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k == Kind::Null) {
    if (!literal_at(in_, pos_, "null")) return fail(error("expected ident"));
    pos_ += 4;
    return {};
  }
  return fail(type_error("unit"));
}

// False leaves the value unread, so a caller can test for null first and then read another type. A
// misspelt null is an error, not false.
ReadResult<bool> Reader::try_null() {
  auto k = peek();
  if (!k) return std::move(k).failure();
  if (*k != Kind::Null) return false;
  if (!literal_at(in_, pos_, "null")) return fail(error("expected ident"));
  pos_ += 4;
  return true;
}

ReadResult<void> Reader::skip_value() {
  // Strict mode holds skipped values to the full rules, depth limit included.
  if (strict_) return check_value();
  // Iterative so that nesting of any depth costs heap, never stack. Only
  // syntax is checked here: skipped values are exempt from the depth limit
  // and from the UTF-8 and surrogate rules.
  std::vector<char> stack;
  // Reads one key and its colon, so that the outer loop resumes at a value for objects and arrays
  // alike.
  auto skip_key = [&]() -> ReadResult<void> {
    skip_ws();
    if (pos_ >= in_.size()) return fail(error("EOF while parsing an object"));
    if (in_[pos_] != '"') return fail(error("key must be a string"));
    auto s = scan_string(false, nullptr);
    if (!s) return s;
    skip_ws();
    if (pos_ >= in_.size()) return fail(error("EOF while parsing an object"));
    if (in_[pos_] != ':') return fail(error("expected `:`"));
    ++pos_;
    return {};
  };
  for (;;) {
    skip_ws();
    if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
    char c = in_[pos_];
    bool complete = true;
    if (c == '{') {
      ++pos_;
      skip_ws();
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
      } else {
        stack.push_back('{');
        auto k = skip_key();
        if (!k) return k;
        // Only the first key has been read; its value is still to come, so the closing loop must
        // not run yet.
        complete = false;
      }
    } else if (c == '[') {
      ++pos_;
      skip_ws();
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
      } else {
        stack.push_back('[');
        complete = false;
      }
    } else if (c == '"') {
      auto s = scan_string(false, nullptr);
      if (!s) return s;
    } else if (c == '-' || is_digit(c)) {
      auto n = scan_number();
      if (!n) return std::move(n).failure();
    } else if (literal_at(in_, pos_, "true")) {
      pos_ += 4;
    } else if (literal_at(in_, pos_, "false")) {
      pos_ += 5;
    } else if (literal_at(in_, pos_, "null")) {
      pos_ += 4;
    } else {
      return fail(error("expected value"));
    }
    if (!complete) continue;
    // A value ended: close containers until one expects another member.
    for (;;) {
      // An empty stack means the value that started the skip is finished. For {"a":[1]} the stack
      // grows to two entries, the bracket and the brace each pop one after the 1, and the skip
      // ends here.
      if (stack.empty()) return {};
      skip_ws();
      if (pos_ >= in_.size()) return fail(error("EOF while parsing a value"));
      char d = in_[pos_];
      char top = stack.back();
      if (d == ',') {
        ++pos_;
        // An object needs its next key read here. An array goes straight on to a value, so the
        // trailing comma has to be caught now.
        if (top == '{') {
          auto k = skip_key();
          if (!k) return k;
        } else {
          skip_ws();
          if (pos_ < in_.size() && in_[pos_] == ']') return fail(error("trailing comma"));
        }
        // Leaves only the closing loop; the outer loop then reads the next value.
        break;
      }
      if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
        ++pos_;
        // The container that just closed is itself a finished value, so the loop goes on to see
        // whether its parent closes too.
        stack.pop_back();
        continue;
      }
      return fail(error(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
  }
}

// Builds the tree by recursion, which begin_object and begin_array bound through the depth limit.
// On failure the part built so far is dropped and the error is returned.
ReadResult<Value> Reader::read_value() {
  auto k = peek();
  if (!k) return std::move(k).failure();
  switch (*k) {
    case Kind::Null: {
      auto r = read_null();
      if (!r) return std::move(r).failure();
      return Value::null();
    }
    case Kind::True:
    case Kind::False: {
      auto b = read_bool();
      if (!b) return std::move(b).failure();
      return Value::boolean(*b);
    }
    case Kind::Number: {
      // Kept as text and not converted, so integers beyond 64 bits and exact decimals survive
      // being read and written again.
      auto n = scan_number();
      if (!n) return std::move(n).failure();
      return Value::number(std::string(*n));
    }
    case Kind::String: {
      std::string text;
      auto s = scan_string(true, &text);
      if (!s) return std::move(s).failure();
      return Value::string(std::move(text));
    }
    case Kind::Array: {
      auto b = begin_array();
      if (!b) return std::move(b).failure();
      Value::Array items;
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).failure();
        if (!*more) break;
        auto v = read_value();
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::array(std::move(items));
    }
    case Kind::Object: {
      auto b = begin_object();
      if (!b) return std::move(b).failure();
      Value::Object members;
      for (;;) {
        auto key = next_key();
        if (!key) return std::move(key).failure();
        if (!*key) break;
        auto v = read_value();
        if (!v) return v;
        // A repeated key keeps its later value.
        members.insert_or_assign(std::move(**key), std::move(*v));
      }
      return Value::object(std::move(members));
    }
  }
  return fail(error("expected value"));
}

ReadResult<void> Reader::check_value() {
  // read_value's walk through the same primitives, keeping nothing; nesting
  // is bounded by the depth limit, so the recursion is too.
  auto k = peek();
  if (!k) return std::move(k).failure();
  switch (*k) {
    case Kind::Null: return read_null();
    case Kind::True:
    case Kind::False: {
      auto b = read_bool();
      if (!b) return std::move(b).failure();
      return {};
    }
    case Kind::Number: {
      auto n = scan_number();
      if (!n) return std::move(n).failure();
      return {};
    }
    case Kind::String: {
      // Passes true for the UTF-8 check although nothing is kept, so text accepted here can be
      // decoded later without a new failure.
      return scan_string(true, nullptr);
    }
    case Kind::Array: {
      auto b = begin_array();
      if (!b) return b;
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).failure();
        if (!*more) return {};
        auto v = check_value();
        if (!v) return v;
      }
    }
    case Kind::Object: {
      auto b = begin_object();
      if (!b) return b;
      std::string_view key;
      for (;;) {
        auto more = next_member(key);
        if (!more) return std::move(more).failure();
        if (!*more) return {};
        auto v = check_value();
        if (!v) return v;
      }
    }
  }
  return fail(error("expected value"));
}

// Uses check_value even outside strict mode, so the captured text has passed the syntax, UTF-8 and
// depth checks. The view lies within this reader's input and leaves out the whitespace before the
// value.
ReadResult<std::string_view> Reader::capture_value() {
  skip_ws();
  std::size_t start = pos_;
  auto v = check_value();
  if (!v) return std::move(v).failure();
  return in_.substr(start, pos_ - start);
}

Reader Reader::sub_reader(std::string_view captured) const {
  Reader sub(captured);
  // `captured` must be a view into this reader's input, as capture_value returns it; the pointer
  // difference means nothing for other text.
  std::size_t offset = static_cast<std::size_t>(captured.data() - in_.data());
  // error() already turns an offset into a line and column, base included, so a copy of the reader
  // is moved to the offset and asked. This also works for a sub-reader of a sub-reader.
  ReadError at = [&] {
    Reader tmp = *this;
    tmp.pos_ = offset;
    return tmp.error("");
  }();
  sub.base_line_ = at.line;
  sub.base_column_ = at.column;
  // Carries the nesting over: a value captured at depth 3 counts on from 3 towards kMaxDepth, so
  // capturing gains no extra levels.
  sub.depth_ = depth_;
  // Makes read_enum accept an empty object in place of null as the content of a variant.
  sub.buffered_ = true;
  sub.strict_ = strict_;
  return sub;
}

// To be called after the last value, since the other reads stop where their value ends. In `1 2`
// the second number is noticed only here.
ReadResult<void> Reader::finish() {
  skip_ws();
  if (pos_ != in_.size()) return fail(error("trailing characters"));
  return {};
}

// ---------------------------------------------------------------------------
// Records and enumerations

namespace {

// Which fields a record has read: one word for the usual handful of
// fields, the heap only for a record of more than 64.
class SeenFields {
 public:
  explicit SeenFields(std::size_t n) {
    if (n > 64) large_.resize(n);
  }
  // A non-empty large_ selects the storage. It stays empty for up to 64 fields, so `i` is then at
  // most 63 and the shift is valid.
  bool test(std::size_t i) const { return large_.empty() ? ((small_ >> i) & 1U) != 0 : large_[i]; }
  void set(std::size_t i) {
    if (large_.empty()) {
      small_ |= std::uint64_t{1} << i;
    } else {
      large_[i] = true;
    }
  }

 private:
  std::uint64_t small_ = 0;
  std::vector<bool> large_;
};

// The field named `key`, or fields.size(). Members usually come in the
// table's order, so the search starts after the field matched last.
std::size_t find_field(std::span<const FieldSpec> fields, std::string_view key, std::size_t from) {
  const std::size_t n = fields.size();
  for (std::size_t step = 0; step < n; ++step) {
    // `from` is at most n, since callers pass the last match plus one, so a single subtraction
    // wraps the index. After a match on the last of 8 fields, `from` is 8 and the search begins at
    // field 0.
    std::size_t i = from + step;
    if (i >= n) i -= n;
    if (same_text(fields[i].key, key)) return i;
  }
  return n;
}

}  // namespace

// Finds out which field comes next and leaves the storing to the caller: read_field(i) must
// consume exactly one value, that of fields[i]. An object is matched by key in any order, an array
// by position in the table.
ReadResult<void> read_record(Reader& r, std::span<const FieldSpec> fields, const RecordOptions& options,
                             FunctionRef<ReadResult<void>(std::size_t)> read_field) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  if (*kind == Kind::Object) {
    SeenFields seen(fields.size());
    auto b = r.begin_object();
    if (!b) return b;
    std::size_t next = 0;
    std::string_view k;
    for (;;) {
      auto more = r.next_member(k);
      if (!more) return std::move(more).failure();
      if (!*more) break;
      // `k` may be a view of the reader's text buffer, so it is used only before read_field or
      // skip_value runs.
      const std::size_t i = find_field(fields, k, next);
      if (i == fields.size()) {
        if (options.unknown == UnknownKeys::Refuse) {
          std::string expected;
          for (std::size_t j = 0; j < fields.size(); ++j) {
            expected += (j == 0 ? "`" : ", `");
            expected += fields[j].key;
            expected += "`";
          }
          return fail(r.error("unknown field `" + std::string(k) + "`, expected " + expected));
        }
        // An ignored member must still be consumed, or the next call would meet its value where it
        // expects a comma.
        auto s = r.skip_value();
        if (!s) return s;
        continue;
      }
      if (seen.test(i)) return fail(r.error("duplicate field `" + std::string(k) + "`"));
      seen.set(i);
      // The next search starts behind this match, so members in table order are each found at the
      // first comparison.
      next = i + 1;
      auto f = read_field(i);
      if (!f) return f;
    }
    // Names the first missing field in table order. An optional field that is absent gets no
    // read_field call, so its target keeps the value it had.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen.test(i)) {
        return fail(r.error("missing field `" + std::string(fields[i].key) + "`"));
      }
    }
    return {};
  }
  if (*kind == Kind::Array && options.allow_array) {
    auto b = r.begin_array();
    if (!b) return b;
    std::size_t min_len = options.min_array_len.value_or(fields.size());
    std::size_t i = 0;
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::move(more).failure();
      if (!*more) break;
      // Tested before the element is read, so the count includes the first one too many: with 12
      // fields the 13th gives "invalid length 13, expected 12 elements in sequence", however many
      // follow.
      if (i >= fields.size()) {
        return fail(r.error("invalid length " + std::to_string(i + 1) + ", expected " +
                            std::to_string(fields.size()) + " elements in sequence"));
      }
      auto f = read_field(i);
      if (!f) return f;
      ++i;
    }
    // Only the end may be cut off. With a minimum of 7 and 12 fields, seven elements pass and the
    // last five fields are never read; five elements are refused.
    if (i < min_len) {
      return fail(r.error("invalid length " + std::to_string(i) + ", expected " +
                          std::to_string(min_len) + " elements in sequence"));
    }
    return {};
  }
  if (!options.name.empty()) return fail(r.type_error("struct " + std::string(options.name)));
  return fail(r.type_error(options.allow_array ? "struct" : "a map"));
}

namespace {
std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "`" : ", `");
    out += names[i];
    out += "`";
  }
  return out;
}

// Returns the position in `names`, which must therefore be in enum order for the index to become
// the right enumerator. The comparison is exact, and a failure lists the accepted names.
ReadResult<std::size_t> match_variant(Reader& r, std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_text(names[i], text)) return i;
  }
  return fail(r.error("unknown variant `" + std::string(text) + "`, expected one of " + variant_list(names)));
}
}  // namespace

// Accepts "running" and {"running": null}, and from a sub-reader also {"running": {}}. Returns an
// index into `names`; `type_name` serves only the error texts.
ReadResult<std::size_t> read_enum(Reader& r, std::span<const std::string_view> names,
                                  std::string_view type_name) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).failure();
  if (*kind == Kind::String) {
    std::string_view name;
    auto s = r.read_text(name);
    if (!s) return std::move(s).failure();
    return match_variant(r, name, names);
  }
  if (*kind == Kind::Object) {
    auto b = r.begin_object();
    if (!b) return std::move(b).failure();
    std::string_view key;
    auto more = r.next_member(key);
    if (!more) return std::move(more).failure();
    if (!*more) return fail(r.error("expected a variant of " + std::string(type_name)));
    // Matched at once, because the later next_member calls write to the same `key`.
    auto idx = match_variant(r, key, names);
    if (!idx) return idx;
    auto is_null = r.try_null();
    if (!is_null) return std::move(is_null).failure();
    if (!*is_null) {
      // A buffered value may carry the unit variant as an empty object.
      auto k2 = r.peek();
      if (!k2) return std::move(k2).failure();
      if (!(r.buffered() && *k2 == Kind::Object)) return fail(r.type_error("unit variant"));
      auto ob = r.begin_object();
      if (!ob) return std::move(ob).failure();
      // Expects the end of the inner object, so that the call after this block finds the outer
      // one.
      auto inner = r.next_member(key);
      if (!inner) return std::move(inner).failure();
      if (*inner) return fail(r.error("invalid type: map, expected unit variant"));
    }
    // Takes the closing brace. A second member makes the choice ambiguous and is refused, even
    // when it repeats the first.
    auto end = r.next_member(key);
    if (!end) return std::move(end).failure();
    if (*end) return fail(r.error("expected a single-member map for " + std::string(type_name)));
    return idx;
  }
  return fail(r.type_error(std::string(type_name)));
}

}  // namespace dz::json
