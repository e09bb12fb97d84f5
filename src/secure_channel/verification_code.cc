/*
 * Sorts two keys, hashes them and reduces the digest to six digits, so both sides get the same
 * code whichever key each passes first.
 */
#include "secure_channel/verification_code.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/blake3.h"

namespace dz {

std::string pairing_verification_code(std::span<const std::uint8_t> key_a,
                                      std::span<const std::uint8_t> key_b) {
  // lexicographical_compare is exactly "common prefix byte by byte, then the
  // shorter first"; equal keys keep the argument order.
  bool swap = std::lexicographical_compare(key_b.begin(), key_b.end(), key_a.begin(), key_a.end());
  // With key_a = {2} and key_b = {1}, swap is true and key_b is hashed first; exchanging the
  // arguments gives the same order.
  std::span<const std::uint8_t> first = swap ? key_b : key_a;
  std::span<const std::uint8_t> second = swap ? key_a : key_b;
  Blake3Digest d = Blake3Hasher()
                       .update(std::string_view("tavrin-e2ee-sas-v1"))
                       .update(first)
                       .update(second)
                       .finalize();
  std::uint32_t n = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                    (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  char buf[8];
  // n = 1,000,042 leaves 42 and prints as 000042; the buffer has room for the six digits and the
  // terminator.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n % 1'000'000));
  return buf;
}

}  // namespace dz
