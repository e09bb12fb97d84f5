/*
 * Computes SHA-256 piece by piece in an OpenSSL context. A null ctx_ means the digest was finished
 * or moved away; update and finish_hex then start afresh, so a second finish_hex in a row returns
 * the digest of empty input. OpenSSL failures abort the process, so callers have no error to
 * handle.
 */
#include "attachments/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace dz::attachments {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {
[[noreturn]] void sha256_unavailable() {
  std::fputs("SHA-256 is unavailable in OpenSSL\n", stderr);
  std::abort();
}
}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) sha256_unavailable();
}

// Defaulted here, not in the header, because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!ctx_) *this = Sha256();
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) sha256_unavailable();
}

std::string Sha256::finish_hex() {
  if (!ctx_) *this = Sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) sha256_unavailable();
  ctx_.reset();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace dz::attachments
