#include "platform/blake3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/test_support.h"

namespace dz {
namespace {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

struct Case {
  std::size_t input_len = 0;
  std::string hash, keyed_hash, derive_key;  // 131-byte extended outputs, hex
};

// The vector file is flat enough that a scan for `"name": value` in order is
// all we need; the file is third-party and never changes.
std::string next_value(const std::string& text, std::size_t& pos, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  pos = text.find(key, pos);
  if (pos == std::string::npos) return {};
  pos += key.size();
  while (text[pos] == ' ') ++pos;
  std::size_t end;
  if (text[pos] == '"') {
    end = text.find('"', ++pos);
  } else {
    end = text.find_first_of(",\n}", pos);
  }
  std::string value = text.substr(pos, end - pos);
  pos = end;
  return value;
}

struct VectorFile {
  std::string key;
  std::string context;
  std::vector<Case> cases;
};

VectorFile load_vectors() {
  std::string text = test::read_file(test::source_dir() /
                                     "tests/secure_channel/vectors/blake3-test-vectors.json");
  VectorFile f;
  std::size_t pos = 0;
  f.key = next_value(text, pos, "key");
  f.context = next_value(text, pos, "context_string");
  while (true) {
    Case c;
    std::string len = next_value(text, pos, "input_len");
    if (pos == std::string::npos) break;
    c.input_len = std::stoul(len);
    c.hash = next_value(text, pos, "hash");
    c.keyed_hash = next_value(text, pos, "keyed_hash");
    c.derive_key = next_value(text, pos, "derive_key");
    f.cases.push_back(std::move(c));
  }
  return f;
}

std::vector<std::uint8_t> vector_input(std::size_t n) {
  std::vector<std::uint8_t> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

TEST(Blake3, PublishedVectorsInAllModes) {
  VectorFile f = load_vectors();
  ASSERT_EQ(f.cases.size(), 35u) << "vector file not found or not parsed";
  ASSERT_EQ(f.key.size(), kBlake3KeyLen);
  Blake3Key key;
  std::copy(f.key.begin(), f.key.end(), key.begin());

  for (const Case& c : f.cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    std::vector<std::uint8_t> in = vector_input(c.input_len);
    ASSERT_EQ(c.hash.size(), 262u);

    // Default-length one-shot outputs are the first 32 bytes.
    EXPECT_EQ(to_hex(blake3_hash(in)), c.hash.substr(0, 64));
    EXPECT_EQ(to_hex(blake3_keyed_hash(key, in)), c.keyed_hash.substr(0, 64));
    EXPECT_EQ(to_hex(blake3_derive_key(f.context, in)), c.derive_key.substr(0, 64));

    // Extended output, and the same through a seek into the stream.
    struct Mode {
      Blake3Hasher hasher;
      const std::string& want;
    };
    Mode modes[] = {{Blake3Hasher(), c.hash},
                    {Blake3Hasher::keyed(key), c.keyed_hash},
                    {Blake3Hasher::derive_key(f.context), c.derive_key}};
    for (Mode& m : modes) {
      m.hasher.update(in);
      std::vector<std::uint8_t> out(131);
      m.hasher.finalize_xof(out);
      EXPECT_EQ(to_hex(out), m.want);
      std::vector<std::uint8_t> tail(131 - 67);
      m.hasher.finalize_xof(tail, 67);
      EXPECT_EQ(to_hex(tail), m.want.substr(2 * 67));
    }
  }
}

TEST(Blake3, IncrementalFeedingMatchesOneShot) {
  // Uneven pieces that straddle block (64) and chunk (1024) boundaries.
  std::vector<std::uint8_t> in = vector_input(5000);
  Blake3Hasher h;
  std::size_t pos = 0;
  for (std::size_t step : {1u, 63u, 65u, 895u, 1024u, 1u, 1951u}) {
    h.update(std::span(in).subspan(pos, step));
    pos += step;
  }
  h.update(std::span(in).subspan(pos));
  EXPECT_EQ(h.finalize(), blake3_hash(in));

  // finalize() leaves the hasher usable; reset() returns to the empty input.
  Blake3Hasher copy = h;
  h.update(std::string_view("x"));
  EXPECT_NE(h.finalize(), copy.finalize());
  h.reset();
  EXPECT_EQ(h.finalize(), blake3_hash(std::string_view()));

  // reset() keeps the mode: a keyed hasher stays keyed.
  Blake3Key key{};
  key[0] = 7;
  Blake3Hasher k = Blake3Hasher::keyed(key);
  k.update(std::string_view("abc"));
  k.reset();
  EXPECT_EQ(k.finalize(), blake3_keyed_hash(key, {}));
}

TEST(Blake3, DeriveKeyContextIsLengthDelimited) {
  // A context with an embedded NUL must not be cut at it.
  std::string with_nul("ctx\0tail", 8);
  EXPECT_NE(blake3_derive_key(with_nul, std::string_view("m")),
            blake3_derive_key(std::string_view("ctx"), std::string_view("m")));
}

TEST(Blake3, DigestEquality) {
  Blake3Digest a = blake3_hash(std::string_view("a"));
  Blake3Digest b = a;
  EXPECT_TRUE(blake3_digest_equal(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(blake3_digest_equal(a, b));
}

}  // namespace
}  // namespace dz
