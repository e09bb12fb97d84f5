#include "secure_channel/noise_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "platform/random.h"

namespace dz::noise {

struct PkeyHandle {
  explicit PkeyHandle(EVP_PKEY* p) : pkey(p) {}
  ~PkeyHandle() { EVP_PKEY_free(pkey); }
  PkeyHandle(const PkeyHandle&) = delete;
  PkeyHandle& operator=(const PkeyHandle&) = delete;
  EVP_PKEY* pkey;
};

namespace {

// Algorithm objects are fetched once per process: a fetch per message would
// cost a provider lookup under a global lock.
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_MD_CTX* digest_ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

void hash_into(std::initializer_list<ConstBytes> prefix, std::initializer_list<ConstBytes> parts,
               std::uint8_t* out) {
  EVP_MD_CTX* ctx = digest_ctx();
  // Failures here mean a broken OpenSSL installation (BLAKE2s missing); a
  // zero digest would make every handshake fail authentication, which is
  // the safe outcome, so there is no error path to thread through.
  std::memset(out, 0, kHashLen);
  if (ctx == nullptr || blake2s() == nullptr || EVP_DigestInit_ex2(ctx, blake2s(), nullptr) != 1) {
    return;
  }
  for (ConstBytes p : prefix) {
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  for (ConstBytes p : parts) {
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != kHashLen) std::memset(out, 0, kHashLen);
}

void hmac_into(std::span<const std::uint8_t, kHashLen> key, std::initializer_list<ConstBytes> parts,
               std::uint8_t* out) {
  std::uint8_t pad[kHashBlockLen];
  std::uint8_t inner[kHashLen];
  // Keys are at most one hash output long here, so no key hashing is needed.
  std::memset(pad, 0x36, sizeof pad);
  for (std::size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
  hash_into({ConstBytes(pad, sizeof pad)}, parts, inner);
  std::memset(pad, 0x5c, sizeof pad);
  for (std::size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
  hash_into({ConstBytes(pad, sizeof pad)}, {ConstBytes(inner, sizeof inner)}, out);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
}

// The remote key of a Diffie-Hellman operation: one object per thread,
// given each operation's key in place. Building an OpenSSL key object costs
// a walk over every algorithm name OpenSSL knows (3.3 µs alone, more amid a
// flood's other work); setting a key's bytes costs nothing. The object is
// the thread's own and its context holds it only until the operation ends.
EVP_PKEY* peer_key(const Bytes32& raw) {
  struct Holder {
    EVP_PKEY* pkey = nullptr;
    ~Holder() { EVP_PKEY_free(pkey); }
  };
  thread_local Holder held;
  if (held.pkey == nullptr) {
    held.pkey = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size());
    return held.pkey;
  }
  if (EVP_PKEY_set1_encoded_public_key(held.pkey, raw.data(), raw.size()) != 1) return nullptr;
  return held.pkey;
}

}  // namespace

SecretKey32::SecretKey32(std::span<const std::uint8_t, 32> b) {
  std::memcpy(bytes_.data(), b.data(), 32);
}

SecretKey32::~SecretKey32() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<X25519PublicKey> X25519PublicKey::from_bytes(ConstBytes raw) {
  if (raw.size() != kDhLen) return std::nullopt;
  X25519PublicKey k;
  std::memcpy(k.bytes_.data(), raw.data(), kDhLen);
  return k;
}

std::optional<X25519KeyPair> X25519KeyPair::from_private(ConstBytes raw) {
  if (raw.size() != kDhLen) return std::nullopt;
  // Parsing derives the public key (one base-point multiplication); callers
  // keep the result instead of parsing again.
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size());
  if (p == nullptr) return std::nullopt;
  X25519KeyPair k;
  k.handle_ = std::make_shared<const PkeyHandle>(p);
  std::size_t len = k.public_.size();
  if (EVP_PKEY_get_raw_public_key(p, k.public_.data(), &len) != 1 || len != kDhLen) {
    return std::nullopt;
  }
  return k;
}

std::optional<X25519KeyPair> X25519KeyPair::generate() {
  SecretKey32 raw;
  fill_random(raw.span());
  return from_private(raw.span());
}

SecretKey32 X25519KeyPair::private_key() const {
  SecretKey32 out;
  std::size_t len = kDhLen;
  if (EVP_PKEY_get_raw_private_key(handle_->pkey, out.data(), &len) != 1 || len != kDhLen) {
    return SecretKey32();
  }
  return out;
}

bool X25519KeyPair::dh(const X25519PublicKey& remote, SecretKey32& out) const {
  if (!handle_) return false;
  EVP_PKEY* peer = peer_key(remote.bytes());
  if (peer == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, handle_->pkey, nullptr);
  if (ctx == nullptr) return false;
  std::size_t len = kDhLen;
  // No check of the peer's key (it would build a context of its own): every
  // 32 bytes are an X25519 public key, and one of small order gives a
  // result of zero, which the derive itself refuses.
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kDhLen;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) OPENSSL_cleanse(out.data(), kDhLen);
  return ok;
}

Bytes32 hash(std::initializer_list<ConstBytes> parts) {
  Bytes32 out;
  hash_into({}, parts, out.data());
  return out;
}

Bytes32 hmac(std::span<const std::uint8_t, kHashLen> key, std::initializer_list<ConstBytes> parts) {
  Bytes32 out;
  hmac_into(key, parts, out.data());
  return out;
}

void hkdf2(std::span<const std::uint8_t, kHashLen> chaining_key, ConstBytes ikm, SecretKey32& out1,
           SecretKey32& out2) {
  SecretKey32 temp;
  hmac_into(chaining_key, {ikm}, temp.data());
  const std::uint8_t one = 0x01, two = 0x02;
  hmac_into(temp.span(), {ConstBytes(&one, 1)}, out1.data());
  hmac_into(temp.span(), {out1.span(), ConstBytes(&two, 1)}, out2.data());
}

void hkdf3(std::span<const std::uint8_t, kHashLen> chaining_key, ConstBytes ikm, SecretKey32& out1,
           SecretKey32& out2, SecretKey32& out3) {
  SecretKey32 temp;
  hmac_into(chaining_key, {ikm}, temp.data());
  const std::uint8_t one = 0x01, two = 0x02, three = 0x03;
  hmac_into(temp.span(), {ConstBytes(&one, 1)}, out1.data());
  hmac_into(temp.span(), {out1.span(), ConstBytes(&two, 1)}, out2.data());
  hmac_into(temp.span(), {out2.span(), ConstBytes(&three, 1)}, out3.data());
}

struct ChaChaPoly::Ctx {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool keyed = false;
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }  // frees and cleanses the key schedule
};

namespace {

void nonce_bytes(std::uint64_t n, std::uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

ChaChaPoly::ChaChaPoly(const SecretKey32& key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_CIPHER_CTX_new();
  // The key schedule is set up once; each message only sets its nonce, and
  // re-setting the nonce also resets the AEAD's length and tag state.
  ctx_->keyed = ctx_->ctx != nullptr && chacha20_poly1305() != nullptr &&
                EVP_CipherInit_ex2(ctx_->ctx, chacha20_poly1305(), key.data(), nullptr, 1, nullptr) == 1;
}

ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;
ChaChaPoly::~ChaChaPoly() = default;

bool ChaChaPoly::encrypt(std::uint64_t nonce, ConstBytes ad, ConstBytes plaintext,
                         std::span<std::uint8_t> out) {
  if (!ctx_ || !ctx_->keyed || out.size() < plaintext.size() + kTagLen) return false;
  EVP_CIPHER_CTX* c = ctx_->ctx;
  std::uint8_t iv[12];
  nonce_bytes(nonce, iv);
  int len = 0;
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, iv, 1, nullptr) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_CipherUpdate(c, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return false;
    }
  }
  if (EVP_CipherFinal_ex(c, out.data() + written, &len) != 1) return false;
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size()) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                             out.data() + plaintext.size()) == 1;
}

bool ChaChaPoly::decrypt(std::uint64_t nonce, ConstBytes ad, ConstBytes ciphertext,
                         std::span<std::uint8_t> out) {
  if (!ctx_ || !ctx_->keyed || ciphertext.size() < kTagLen) return false;
  std::size_t n = ciphertext.size() - kTagLen;
  if (out.size() < n) return false;
  EVP_CIPHER_CTX* c = ctx_->ctx;
  std::uint8_t iv[12];
  nonce_bytes(nonce, iv);
  int len = 0;
  int written = 0;
  bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, iv, 0, nullptr) == 1 &&
            (ad.empty() || EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_CipherUpdate(c, out.data(), &written, ciphertext.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                                const_cast<std::uint8_t*>(ciphertext.data() + n)) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + written, &len) == 1;
  if (!ok) {
    // The stream cipher has already written unauthenticated plaintext.
    OPENSSL_cleanse(out.data(), n);
    return false;
  }
  return true;
}

}  // namespace dz::noise
