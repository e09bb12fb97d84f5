/*
 * Exercises the JSON writer and reader on their own, then the two helpers built on the reader, for
 * records and for enumerations. The writer tests compare exact bytes, with escapes, commas and key
 * order included. The reader tests cover number limits, string decoding, skipping, depth and error
 * positions. A reader borrows its text, so the tests keep that text alive for as long as the
 * reader is used. Reading and skipping are tested apart because they don't refuse the same input.
 */
#include "control/json.h"

#include <gtest/gtest.h>

#include <string>

namespace dz::json {
namespace {

std::string write_string(std::string_view s) {
  std::string out;
  write_escaped_string(out, s);
  return out;
}

TEST(JsonWriter, EscapesMinimally) {
  EXPECT_EQ(write_string(std::string("a\tb\x01") + "\"\\/\x7f\xe4\xbd\xa0"),
            std::string("\"a\\tb\\u0001\\\"\\\\/\x7f\xe4\xbd\xa0\""));
  // Four of these have short escapes; 0x1f doesn't, and its hex digits are written in lower case.
  EXPECT_EQ(write_string("\b\f\n\r\x1f"), "\"\\b\\f\\n\\r\\u001f\"");
}

// Texts are scanned eight bytes a step and short plain ones go out in one
// piece: a byte that needs an escape must be seen at every position, in
// short and long texts, keys and values alike.
TEST(JsonWriter, EveryByteThatNeedsAnEscapeIsSeenAtEveryOffset) {
  // The NUL has to be built from a count and a character, since a string made from the literal
  // "\0" would be empty.
  const struct {
    std::string raw;
    std::string escaped;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
                  {"\x1f", "\\u001f"}};
  // Both lengths run through the same offsets, 0 to 18, which is more than two steps of eight
  // bytes.
  for (std::size_t length : {std::size_t{19}, std::size_t{300}}) {
    for (std::size_t at = 0; at < 19; ++at) {
      for (const auto& sp : specials) {
        const std::string pad(at, 'p');
        // A run of 0xe4 bytes isn't valid UTF-8, so this also shows that the writer passes such
        // bytes on without checking them.
        const std::string tail(length - at, '\xe4');  // bytes from 0x80 up go out as they are
        // The special byte is repeated at the very end, where fewer than eight bytes may be left
        // for a step. With length 19 and offset 3 the text is 3 + 1 + 16 + 1 = 21 bytes long.
        const std::string text = pad + sp.raw + tail + sp.raw;
        const std::string want = pad + sp.escaped + tail + sp.escaped;
        EXPECT_EQ(write_string(text), "\"" + want + "\"") << length << " " << at;
        std::string out;
        Writer w(out);
        w.begin_object();
        // A plain member goes first so that the key under test also needs a comma in front of it.
        w.key("k");
        w.i64(1);
        w.key(text);
        w.string(text);
        w.end_object();
        EXPECT_EQ(out, "{\"k\":1,\"" + want + "\":\"" + want + "\"}") << length << " " << at;
      }
    }
  }
  // The empty text and the lengths around 120 must come out whole, whichever way the writer takes
  // for them.
  for (std::size_t n : {0, 119, 120, 121, 300}) {
    const std::string plain(n, 'x');
    EXPECT_EQ(write_string(plain), "\"" + plain + "\"") << n;
  }
}

TEST(JsonWriter, CompactMembersAndIntegers) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  // The smallest i64 is written as a subtraction because 9223372036854775808 doesn't fit a signed
  // 64-bit literal before the minus is applied.
  w.i64(-9223372036854775807LL - 1);
  w.key("b");
  w.begin_array();
  w.u64(18446744073709551615ULL);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  // The comma before "c" depends on the writer remembering, after two nested levels have closed,
  // that the outer object already has members.
  w.key("c");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":-9223372036854775808,"b":[18446744073709551615,true,null,{}],"c":"x"})");
}

TEST(JsonWriter, SortedKeysModeWritesEveryObjectInKeyOrder) {
  std::string out;
  // Keys are given out of order at three places. "alpha" comes after "zeta" but must be written
  // before it, so the text can be relied on only once the outermost object has ended.
  Writer w(out, Writer::Keys::Sorted);
  w.begin_object();
  w.key("zeta");
  w.begin_array();
  w.begin_object();
  w.key("b");
  w.u64(2);
  w.key("a");
  // The comma inside this value must not be taken for the border between two members when they are
  // put in order.
  w.string("x,y");
  w.end_object();
  w.end_array();
  w.key("alpha");
  w.begin_object();
  w.key("m");
  w.null();
  w.key("c");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.key("mid");
  w.boolean(true);
  w.end_object();
  const std::string want = R"({"alpha":{"c":{},"m":null},"mid":true,"zeta":[{"a":"x,y","b":2}]})";
  EXPECT_EQ(out, want);
  // The same bytes as the value map it stands in for.
  Reader r(want);
  auto v = r.read_value();
  ASSERT_TRUE(v.ok());
  std::string from_value;
  // This writer is in its default mode, so the order comes from the value read and not from
  // sorting on output.
  Writer(from_value).value(*v);
  EXPECT_EQ(from_value, want);
}

TEST(JsonReader, IntegerWidths) {
  struct Case {
    const char* input;
    bool ok;
  };
  // i64
  for (Case c : {Case{"-1", true}, Case{"9223372036854775807", true}, Case{"-9223372036854775808", true},
                 Case{"9223372036854775808", false}, Case{"1.0", false}, Case{"1e3", false},
                 Case{"-0", false}, Case{"01", false}, Case{"\"1\"", false}, Case{"+1", false}}) {
    // The ends of i64 are read and one past the top is refused. So are 1.0 and 1e3: a whole number
    // in fraction or exponent form isn't taken as an integer.
    Reader r(c.input);
    auto v = r.read_i64();
    // Either step may refuse the input: "01" could fail in the read or leave a digit for finish to
    // find. The loop asks only that the pair together refuses it.
    EXPECT_EQ(v.ok() && r.finish().ok(), c.ok) << c.input;
  }
  // u16 / u32 / u64
  EXPECT_TRUE(Reader("65535").read_u16().ok());
  // 65536 is one past the top of u16 and must fail rather than wrap to 0; the same holds for u32
  // and u64 below.
  EXPECT_FALSE(Reader("65536").read_u16().ok());
  EXPECT_TRUE(Reader("4294967295").read_u32().ok());
  EXPECT_FALSE(Reader("4294967296").read_u32().ok());
  EXPECT_TRUE(Reader("18446744073709551615").read_u64().ok());
  EXPECT_FALSE(Reader("18446744073709551616").read_u64().ok());
  // Around the nineteen digits that cannot overflow, and the shapes an
  // integer may not take.
  for (Case c : {Case{"0", true}, Case{"10", true}, Case{"9999999999999999999", true},
                 Case{"10000000000000000000", true}, Case{"99999999999999999999", false},
                 Case{"100000000000000000000", false}, Case{"-01", false}, Case{"1E3", false}, Case{"00", false},
                 Case{"7 ", true}, Case{"7]", true}}) {
    Reader r(c.input);
    auto v = r.read_u64();
    // finish isn't called here, so "7]" is a good read that leaves the bracket for the caller.
    // Nineteen nines fit in a u64. With twenty digits the count no longer decides:
    // 10000000000000000000 fits and 99999999999999999999 doesn't.
    EXPECT_EQ(v.ok(), c.ok) << c.input;
  }
  EXPECT_FALSE(Reader("-1").read_u64().ok());
  EXPECT_FALSE(Reader("-1").read_u16().ok());
}

TEST(JsonReader, StringRules) {
  struct Case {
    const char* comment;
    std::string input;
    bool ok;
    std::string decoded;
  };
  // The pair d83d de00 joins to U+1F600, which is the four bytes f0 9f 98 80. Half a pair has no
  // character and is refused, as are the bytes c0 af, a two-byte spelling of the slash, and ed a0
  // 80, which spells the surrogate U+D800.
  const Case cases[] = {
      {"plain escapes", R"("a\"\\\/\b\f\n\r\t")", true, "a\"\\/\b\f\n\r\t"},
      {"surrogate pair", R"("\ud83d\ude00")", true, "\xf0\x9f\x98\x80"},
      {"upper-case hex", R"("\u00E9")", true, "\xc3\xa9"},
      {"lone low surrogate", R"("\ude00")", false, ""},
      {"high surrogate alone", R"("\ud83dx")", false, ""},
      {"high then non-low", R"("\ud83d\u0041")", false, ""},
      {"raw control", std::string("\"a\x01\""), false, ""},
      {"raw tab", std::string("\"a\tb\""), false, ""},
      {"bad escape", R"("\x")", false, ""},
      {"short unicode", R"("\u12")", false, ""},
      {"invalid utf-8", std::string("\"\xff\""), false, ""},
      {"overlong utf-8", std::string("\"\xc0\xaf\""), false, ""},
      {"encoded surrogate", std::string("\"\xed\xa0\x80\""), false, ""},
      {"unterminated", "\"abc", false, ""},
  };
  for (const Case& c : cases) {
    Reader r(c.input);
    auto s = r.read_string();
    EXPECT_EQ(s.ok(), c.ok) << c.comment;
    // The text is compared when success was both expected and reached, so a failed result isn't
    // dereferenced.
    if (s.ok() && c.ok) {
      EXPECT_EQ(*s, c.decoded) << c.comment;
    }
  }
}

// Long strings are scanned eight bytes a step: a byte that needs a look
// must stop the step at every position within it.
TEST(JsonReader, LongStringsSeeEverySpecialByteAtEveryOffset) {
  // The reader borrows its input: each text is a named string.
  auto read = [](const std::string& text) { return Reader(text).read_string(); };
  for (std::size_t at = 0; at < 19; ++at) {
    const std::string pad(at, 'p');
    const std::string tail(19 - at, 'q');
    // The joined text is a temporary that lives to the end of the whole statement, long enough for
    // the reader that borrows it.
    EXPECT_EQ(*read("\"" + pad + "\\n" + tail + "\""), pad + "\n" + tail) << at;
    EXPECT_EQ(*read("\"" + pad + "\xC3\xA9" + tail + "\""), pad + "\xC3\xA9" + tail) << at;
    EXPECT_FALSE(read("\"" + pad + "\x01" + tail + "\"").ok()) << at;
    EXPECT_FALSE(read("\"" + pad + "\xFF" + tail + "\"").ok()) << at;
    // The quote falls at the tested offset and nothing closes the tail. The read must stop there
    // and return the part before it.
    const std::string two_text = "\"" + pad + "\"" + tail;
    Reader two(two_text);
    EXPECT_EQ(*two.read_string(), pad) << at;
    // Skipping is given its own check: it must also stop at a raw control character at these
    // offsets.
    const std::string skipped_text = "[\"" + pad + "\x1F" + tail + "\"]";
    Reader skipped(skipped_text);
    EXPECT_FALSE(skipped.skip_value().ok()) << at;
  }
}

TEST(JsonReader, SkipIsExemptFromDepthAndUtf8ButNotSyntax) {
  // 100000 levels are far beyond the 127 that read_value accepts, so skipping has to manage
  // without that limit.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Reader r1(deep);
  EXPECT_TRUE(r1.skip_value().ok());
  EXPECT_TRUE(r1.finish().ok());

  // Lone surrogates and invalid UTF-8 are passed over when skipped.
  const std::string lone = "{\"k\":[\"\\udc00\",\"\xff\"]}";
  Reader r2(lone);
  EXPECT_TRUE(r2.skip_value().ok());

  for (std::string bad : {std::string("[1,]"), std::string("{\"a\":1,}"), std::string("[\"\x01\"]"),
                          std::string("[\"\\q\"]"), std::string("{\"a\" 1}"), std::string("[01]"),
                          std::string("[tru]"), std::string("{1:2}"), std::string("[1 2]"),
                          std::string(100000, '[')}) {
    Reader r(bad);
    // The last text is 100000 open brackets with no end, so the failure output is cut to twenty
    // characters.
    EXPECT_FALSE(r.skip_value().ok()) << bad.substr(0, 20);
  }
}

TEST(JsonReader, ReadValueLimitsDepthAndSortsKeys) {
  // 127 nested arrays are read and 128 are refused.
  std::string at_limit = std::string(127, '[') + std::string(127, ']');
  std::string over = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(Reader(at_limit).read_value().ok());
  EXPECT_FALSE(Reader(over).read_value().ok());

  // The later "b" replaces the first, and its number keeps the spelling 2.5e1 instead of becoming
  // 25.
  Reader r(R"({"b":1,"a":[true,null],"b":2.5e1})");
  auto v = r.read_value();
  ASSERT_TRUE(v.ok());
  std::string out;
  Writer(out).value(*v);
  EXPECT_EQ(out, R"({"a":[true,null],"b":2.5e1})");
}

TEST(JsonReader, TrailingInputAndPositions) {
  EXPECT_TRUE([] { Reader r(" 1 \t\r\n"); return r.read_i64().ok() && r.finish().ok(); }());
  EXPECT_FALSE([] { Reader r("1 x"); return r.read_i64().ok() && r.finish().ok(); }());
  // The length is given because a string made from the literal alone would end before the NUL. The
  // NUL then counts as leftover input, not as the end.
  const std::string with_nul("1\0", 2);
  EXPECT_FALSE([&] { Reader r(with_nul); return r.read_i64().ok() && r.finish().ok(); }());
  EXPECT_FALSE(Reader("").peek().ok());
  // The literal is split so that the 1 isn't read as a further hex digit of \xbf. A byte order
  // mark isn't skipped as white space.
  EXPECT_FALSE(Reader("\xef\xbb\xbf" "1").peek().ok());

  Reader r("{\n  \"a\": x}");
  ASSERT_TRUE(r.begin_object().ok());
  ASSERT_TRUE(r.next_key().ok());
  auto e = r.read_i64();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().line, 2u);
  // Columns count from 1 and start again after a line break: two spaces, "a", the colon and a
  // space fill columns 1 to 7, so x is in column 8.
  EXPECT_EQ(e.error().column, 8u);
}

TEST(JsonRecord, ObjectAndArrayForms) {
  static constexpr FieldSpec kFields[] = {{"a", true}, {"b", true}, {"c", false}};
  auto read = [](std::string_view input, RecordOptions opts) {
    Reader r(input);
    std::int64_t sum = 0;
    // The callback must consume exactly the value of the field it is called for. It ignores the
    // field index, so the sum shows which values were read but not where they went.
    auto seen = read_record(r, kFields, opts, [&](std::size_t) -> ReadResult<void> {
      auto n = r.read_i64();
      if (!n) return std::move(n).failure();
      sum += *n;
      return {};
    });
    return seen.ok() ? std::optional<std::int64_t>(sum) : std::nullopt;
  };
  RecordOptions skip;
  RecordOptions refuse;
  refuse.unknown = UnknownKeys::Refuse;
  RecordOptions short_array;
  // Without this, an array must have all three elements even though c is optional, so [1,2] is
  // refused by default and read here.
  short_array.min_array_len = 2;

  EXPECT_EQ(read(R"({"b":2,"a":1})", skip), 3);
  // The unknown x is passed over with its whole nested value, and none of those numbers reach the
  // sum.
  EXPECT_EQ(read(R"({"a":1,"x":{"deep":[1,2]},"b":2})", skip), 3);
  EXPECT_EQ(read(R"({"a":1,"x":0,"b":2})", refuse), std::nullopt);
  EXPECT_EQ(read(R"({"a":1,"a":1,"b":2})", skip), std::nullopt);  // duplicate, even when equal
  EXPECT_EQ(read(R"({"\u0062":2,"a":1})", skip), 3);              // an escaped key names its field
  EXPECT_EQ(read(R"({"a":1,"\u0061":1,"b":2})", skip), std::nullopt);  // and repeats it
  EXPECT_EQ(read(R"({"a":1})", skip), std::nullopt);              // missing required
  EXPECT_EQ(read("[1,2,3]", skip), 6);
  EXPECT_EQ(read("[1,2]", skip), std::nullopt);
  EXPECT_EQ(read("[1,2]", short_array), 3);
  EXPECT_EQ(read("[1,2,3,4]", skip), std::nullopt);
  EXPECT_EQ(read("3", skip), std::nullopt);
}

TEST(JsonEnum, StringAndOneMemberForms) {
  static constexpr std::string_view kNames[] = {"starting", "running"};
  auto read = [](std::string_view input) {
    Reader r(input);
    auto v = read_enum(r, kNames, "TaskStatus");
    // The result is the index into kNames, so "running" gives 1. finish makes sure that nothing
    // follows the value.
    return v.ok() && r.finish().ok() ? std::optional<std::size_t>(*v) : std::nullopt;
  };
  EXPECT_EQ(read(R"("running")"), 1u);
  EXPECT_EQ(read(R"({"running": null})"), 1u);
  EXPECT_EQ(read(R"("Running")"), std::nullopt);
  EXPECT_EQ(read(R"(" running")"), std::nullopt);
  EXPECT_EQ(read(R"({"running": 1})"), std::nullopt);
  EXPECT_EQ(read(R"({"running": null, "x": 1})"), std::nullopt);
  EXPECT_EQ(read(R"({})"), std::nullopt);
  EXPECT_EQ(read("1"), std::nullopt);
  EXPECT_EQ(read("null"), std::nullopt);
  // Only a buffered reader takes {} for the unit value.
  EXPECT_EQ(read(R"({"running": {}})"), std::nullopt);
  Reader outer(R"({"running": {}})");
  // sub_reader gives the buffered kind of reader over the same text; the outer one hasn't moved,
  // so the input is still whole.
  Reader sub = outer.sub_reader(outer.input());
  auto v = read_enum(sub, kNames, "TaskStatus");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 1u);
}

}  // namespace
}  // namespace dz::json
