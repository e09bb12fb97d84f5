/*
 * Wipes secrets through OPENSSL_cleanse; a plain vector needs an explicit wipe before release,
 * while SecretBytes wipes through its allocator.
 */
#include "secure_channel/secret_bytes.h"

#include <openssl/crypto.h>

namespace dz {

void secure_wipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void drop_secret_bytes(std::vector<std::uint8_t>& buffer) {
  secure_wipe(buffer.data(), buffer.capacity());
  // clear() would keep the block; swapping with an empty temporary frees it.
  std::vector<std::uint8_t>().swap(buffer);
}

void drop_secret_bytes(SecretBytes& buffer) {
  // The allocator wipes the whole block on release.
  SecretBytes().swap(buffer);
}

void wipe_string(std::string& s) {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace dz
