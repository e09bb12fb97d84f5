/*
 * Keeps the C library's hasher state in a raw byte buffer and casts it back for each library call.
 * The one-shot functions build a temporary hasher in the wanted mode, feed it once and finalize
 * it, so they share the incremental path. Text overloads convert to bytes and forward.
 */
#include "platform/blake3.h"

#include <blake3.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/byte_view.h"

namespace dz {
namespace {

static_assert(sizeof(blake3_hasher) <= 1912, "Blake3Hasher::kStateSize is too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher state needs more alignment");
// The library takes the key as a bare pointer and reads its fixed length, so the array types must
// match it exactly.
static_assert(BLAKE3_OUT_LEN == kBlake3OutLen && BLAKE3_KEY_LEN == kBlake3KeyLen);

}  // namespace

Blake3Digest blake3_hash(std::span<const std::uint8_t> input) {
  return Blake3Hasher().update(input).finalize();
}

Blake3Digest blake3_hash(std::string_view input) { return blake3_hash(bytes_of(input)); }

Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> input) {
  return Blake3Hasher::keyed(key).update(input).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  return Blake3Hasher::derive_key(context).update(material).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::string_view material) {
  return blake3_derive_key(context, bytes_of(material));
}

bool blake3_digest_equal(const Blake3Digest& a, const Blake3Digest& b) {
  // An ordinary comparison may stop at the first difference; this one reads all the bytes whatever
  // they hold.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(reinterpret_cast<blake3_hasher*>(state_)); }

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  // This constructor leaves the state unset, so the mode's init call must come before any other
  // use.
  Blake3Hasher h{Uninit{}};
  blake3_hasher_init_keyed(reinterpret_cast<blake3_hasher*>(h.state_), key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h{Uninit{}};
  // The _raw variant: the context is a length-delimited text, never read up
  // to a NUL.
  blake3_hasher_init_derive_key_raw(reinterpret_cast<blake3_hasher*>(h.state_), context.data(),
                                    context.size());
  return h;
}

// A copy carries the input absorbed so far and any key, then goes its own way; each copy wipes its
// own state when destroyed.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) {
  std::memcpy(state_, other.state_, sizeof(state_));
}

Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  // memcpy must not be given overlapping buffers, hence the self-assignment check.
  if (this != &other) std::memcpy(state_, other.state_, sizeof(state_));
  return *this;
}

// A plain memset on a dying object could be optimized away; OPENSSL_cleanse is not.
Blake3Hasher::~Blake3Hasher() { OPENSSL_cleanse(state_, sizeof(state_)); }

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> input) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_), input.data(), input.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view input) { return update(bytes_of(input)); }

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_), out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  // With seek 32 and a 32-byte span this yields output bytes 32 to 63, the ones right after what
  // finalize() returns.
  blake3_hasher_finalize_seek(reinterpret_cast<const blake3_hasher*>(state_), seek, out.data(),
                              out.size());
}

// The key stays in the state for the next message; only destruction wipes it.
void Blake3Hasher::reset() { blake3_hasher_reset(reinterpret_cast<blake3_hasher*>(state_)); }

}  // namespace dz
