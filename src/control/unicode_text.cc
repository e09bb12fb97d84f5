#include "control/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace dz {

std::string_view trim_unicode_white_space(std::string_view text) {
  // ICU indexes with int32_t. Texts this long are refused by every caller's
  // length limit anyway, so they are returned as they are.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

// The walk with ICU's decoder, one character a step. The reference every
// faster check must agree with, and the check of short texts.
bool is_valid_utf8_stepwise(const std::uint8_t* s, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length) {
    // Reply lines are mostly ASCII: skip eight such bytes at a time.
    if (length - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

#if defined(__x86_64__)
// Text attachments of up to 12 MiB are checked whole as they arrive, and a
// log with Chinese messages switches between ASCII and three-byte
// sequences every few dozen bytes, where the stepwise walk spends some
// dozen branches per character (about 4 ms per 12 MiB, a quarter of
// writing and hashing the same bytes). This check takes 32 bytes a step
// without branching on their content: the "lookup" method of Keiser and
// Lemire, "Validating UTF-8 in less than one instruction per byte" (2021).
// Each byte is judged with the one before it through three 16-entry tables
// (the first byte's high and low nibble, the second byte's high nibble),
// whose entries are sets of the faults below; a pair is ill-formed when
// the three sets share a fault. Whether a continuation byte must follow is
// read off the bytes two and three places back. Together that is the
// whole of well-formed UTF-8 (the Unicode standard's Table 3-7), shortest
// forms, surrogates and the U+10FFFF bound included.
namespace avx2 {

// A lead byte not followed by its continuation bytes.
constexpr std::uint8_t kTooShort = 1 << 0;
// ASCII followed by a continuation byte.
constexpr std::uint8_t kTooLong = 1 << 1;
// E0 80..9F: a three-byte form of a two-byte value.
constexpr std::uint8_t kOverlong3 = 1 << 2;
// F4 90..BF and F5..FF: above U+10FFFF.
constexpr std::uint8_t kTooLarge = 1 << 3;
// ED A0..BF: a UTF-16 surrogate.
constexpr std::uint8_t kSurrogate = 1 << 4;
// C0 and C1: a two-byte form of an ASCII value.
constexpr std::uint8_t kOverlong2 = 1 << 5;
// F5..FF 80..8F, which kTooLarge's second-byte entry misses (the same bit
// as kOverlong4: F0 80..8F, a four-byte form of a three-byte value).
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
// Two continuation bytes in a row: a fault unless the bytes before make
// this the third or fourth byte of a sequence.
constexpr std::uint8_t kTwoConts = 1 << 7;
// Whatever the first byte's low nibble: its high nibble decides these.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
constexpr std::array<std::uint8_t, 16> kFirstHigh = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,   // 0_______
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                       // 10______
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,           // 110_____, 1110____
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};                              // 1111____
constexpr std::array<std::uint8_t, 16> kFirstLow = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
    kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
    kLarge | kSurrogate, kLarge, kLarge};
constexpr std::array<std::uint8_t, 16> kSecondHigh = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // 0_______
    kCont | kOverlong3 | kTooLarge1000 | kOverlong4,                                         // 1000____
    kCont | kOverlong3 | kTooLarge,                                                          // 1001____
    kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge,                          // 101_____
    kTooShort, kTooShort, kTooShort, kTooShort};                                             // 11______

__attribute__((target("avx2"))) __m256i table(const std::array<std::uint8_t, 16>& t) {
  __m128i half;
  std::memcpy(&half, t.data(), 16);
  return _mm256_broadcastsi128_si256(half);
}

// The 32 bytes that end N bytes before `input`'s end: `input` shifted by N,
// with the last N bytes of `previous` in front.
template <int N>
__attribute__((target("avx2"))) __m256i shifted(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

struct Checker {
  __m256i first_high;
  __m256i first_low;
  __m256i second_high;
  __m256i faults;
  __m256i previous;
  // Non-zero where the previous block ended inside a sequence.
  __m256i unfinished;
};

__attribute__((target("avx2"))) void check_block(Checker& c, __m256i input) {
  if (_mm256_movemask_epi8(input) == 0) {
    // ASCII: only a sequence the block before left open can be wrong.
    c.faults = _mm256_or_si256(c.faults, c.unfinished);
    c.previous = input;
    c.unfinished = _mm256_setzero_si256();
    return;
  }
  const __m256i prev1 = shifted<1>(input, c.previous);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(c.first_high, high_nibbles(prev1)),
                       _mm256_shuffle_epi8(c.first_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(c.second_high, high_nibbles(input)));
  // A third byte follows a lead of E0 and up two places back, a fourth a
  // lead of F0 and up three places back: the saturating subtraction leaves
  // the high bit set exactly there. Those places must show kTwoConts, and
  // no other may.
  const __m256i third = _mm256_subs_epu8(shifted<2>(input, c.previous), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(shifted<3>(input, c.previous), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  c.faults = _mm256_or_si256(c.faults, _mm256_xor_si256(must_continue, pairs));
  // A lead of four bytes among the last three, of three among the last two
  // or of two last leaves its sequence to the next block.
  const __m256i last_leads = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                                              static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  c.unfinished = _mm256_subs_epu8(input, last_leads);
  c.previous = input;
}

__attribute__((target("avx2"))) bool is_valid(const std::uint8_t* s, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  Checker c{table(kFirstHigh), table(kFirstLow), table(kSecondHigh), zero, zero, zero};
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    __m256i a;
    __m256i b;
    std::memcpy(&a, s + i, 32);
    std::memcpy(&b, s + i + 32, 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      c.faults = _mm256_or_si256(c.faults, c.unfinished);
      c.previous = b;
      c.unfinished = _mm256_setzero_si256();
      continue;
    }
    check_block(c, a);
    check_block(c, b);
  }
  // The rest in front of ASCII NULs, which end any sequence left open.
  std::array<std::uint8_t, 64> rest{};
  std::memcpy(rest.data(), s + i, n - i);
  __m256i block;
  std::memcpy(&block, rest.data(), 32);
  check_block(c, block);
  if (n - i > 32) {
    std::memcpy(&block, rest.data() + 32, 32);
    check_block(c, block);
  }
  c.faults = _mm256_or_si256(c.faults, c.unfinished);
  return _mm256_testz_si256(c.faults, c.faults) != 0;
}

}  // namespace avx2

// Below this the stepwise walk is as quick as setting the check up.
constexpr std::size_t kVectorFrom = 64;
#endif

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2 && text.size() >= kVectorFrom) return avx2::is_valid(s, text.size());
#endif
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  return is_valid_utf8_stepwise(s, static_cast<std::int32_t>(text.size()));
}

Utf8Step next_utf8(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  // No sequence is longer than four bytes, so a window of four is enough
  // and keeps ICU's int32_t index safe for any text size.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
  std::int32_t next = 0;
  UChar32 c;
  U8_NEXT(s, next, length, c);
  return {c < 0 ? -1 : static_cast<std::int32_t>(c), static_cast<std::size_t>(next)};
}

bool is_forbidden_in_shown_name(std::int32_t cp) {
  return (cp >= 0 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace dz
