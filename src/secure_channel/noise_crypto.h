// The primitives of Noise_*_25519_ChaChaPoly_BLAKE2s on OpenSSL 3: X25519,
// ChaCha20-Poly1305 with Noise's nonce layout, BLAKE2s-256, and HMAC/HKDF
// over it as the Noise framework defines them (rev. 34, sections 4 and 12).
//
// Internal to secure_channel (tests and benchmarks use it too). Key pairs
// are parsed once into OpenSSL objects and shared between copies; the
// objects are immutable after construction and may be used from several
// threads. A public key is its 32 bytes: most are read once and used in a
// Diffie-Hellman operation or none (a phone's message 1 that is never
// answered), and an OpenSSL object of its own costs more than the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace dz::noise {

inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kHashBlockLen = 64;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;
/// The largest message the Noise framework allows.
inline constexpr std::size_t kMaxMessageLen = 65535;

using Bytes32 = std::array<std::uint8_t, 32>;
using ConstBytes = std::span<const std::uint8_t>;

/// Wipes itself on destruction: a cipher key, a chaining key, a DH output.
class SecretKey32 {
 public:
  SecretKey32() { bytes_.fill(0); }
  explicit SecretKey32(std::span<const std::uint8_t, 32> b);
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, 32> span() const { return bytes_; }
  std::span<std::uint8_t, 32> span() { return bytes_; }

 private:
  Bytes32 bytes_;
};

struct PkeyHandle;  // an OpenSSL EVP_PKEY, defined in the .cc

/// An X25519 public key.
class X25519PublicKey {
 public:
  /// nullopt unless `raw` is 32 bytes (every 32 bytes are an X25519 public
  /// key; one of small order is refused by the Diffie-Hellman operation).
  static std::optional<X25519PublicKey> from_bytes(ConstBytes raw);
  const Bytes32& bytes() const { return bytes_; }

 private:
  Bytes32 bytes_{};
};

/// An X25519 private key with its public key. OpenSSL wipes the private
/// scalar when the last copy goes.
class X25519KeyPair {
 public:
  /// A fresh key from the operating system's random source; nullopt when
  /// OpenSSL fails.
  static std::optional<X25519KeyPair> generate();
  /// The key pair of a stored private key; nullopt unless it is 32 bytes.
  static std::optional<X25519KeyPair> from_private(ConstBytes raw);

  const Bytes32& public_key() const { return public_; }
  /// The private scalar, for a caller that persists it.
  SecretKey32 private_key() const;

  /// DH(self, remote) into `out`; false when OpenSSL refuses, which
  /// includes a low-order remote point that yields the all-zero output.
  bool dh(const X25519PublicKey& remote, SecretKey32& out) const;

 private:
  std::shared_ptr<const PkeyHandle> handle_;
  Bytes32 public_{};
};

/// BLAKE2s-256 over the concatenation of `parts`.
Bytes32 hash(std::initializer_list<ConstBytes> parts);

/// HMAC-BLAKE2s(key, concatenation of `parts`).
Bytes32 hmac(std::span<const std::uint8_t, kHashLen> key, std::initializer_list<ConstBytes> parts);

/// HKDF(chaining_key, input_key_material, 2 or 3) of the Noise framework.
void hkdf2(std::span<const std::uint8_t, kHashLen> chaining_key, ConstBytes ikm, SecretKey32& out1,
           SecretKey32& out2);
void hkdf3(std::span<const std::uint8_t, kHashLen> chaining_key, ConstBytes ikm, SecretKey32& out1,
           SecretKey32& out2, SecretKey32& out3);

/// ChaCha20-Poly1305 under one key, with the 96-bit nonce of Noise: four
/// zero bytes, then the 64-bit counter little-endian. One context is kept
/// and re-used for every message under the key. Not thread-safe.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(const SecretKey32& key);
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ~ChaChaPoly();

  /// Writes plaintext.size() + kTagLen bytes to `out`. False on an OpenSSL
  /// failure.
  bool encrypt(std::uint64_t nonce, ConstBytes ad, ConstBytes plaintext,
               std::span<std::uint8_t> out);
  /// Writes ciphertext.size() - kTagLen bytes to `out`; false when the tag
  /// does not verify (then `out` holds nothing of the plaintext).
  bool decrypt(std::uint64_t nonce, ConstBytes ad, ConstBytes ciphertext,
               std::span<std::uint8_t> out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace dz::noise
