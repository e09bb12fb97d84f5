// BLAKE3 hashing: plain hash, keyed hash and key derivation, one-shot or
// incremental, over the official C implementation (target dz_blake3).
//
// Used for the digests the daemon keeps instead of secrets (local token,
// tickets, resume credentials), for key fingerprints and for short names.
// All functions are pure and callable from any thread; a Blake3Hasher is a
// plain value owned by one caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dz {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

/// The default 32-byte BLAKE3 hash of `input`.
Blake3Digest blake3_hash(std::span<const std::uint8_t> input);
Blake3Digest blake3_hash(std::string_view input);

/// BLAKE3 in keyed mode (a MAC / PRF under a 32-byte key).
Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> input);

/// BLAKE3 in key-derivation mode: `context` is the hard-coded, globally
/// unique context string; `material` the input key material.
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);
Blake3Digest blake3_derive_key(std::string_view context, std::string_view material);

/// True when the two digests are equal, in time independent of where they
/// differ. Use it whenever a digest stands in for a secret.
bool blake3_digest_equal(const Blake3Digest& a, const Blake3Digest& b);

/// Incremental BLAKE3 in any of the three modes, with extendable output.
/// The state (which holds the key in keyed mode) is wiped on destruction.
class Blake3Hasher {
 public:
  Blake3Hasher();
  static Blake3Hasher keyed(const Blake3Key& key);
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher(const Blake3Hasher& other);
  Blake3Hasher& operator=(const Blake3Hasher& other);
  ~Blake3Hasher();

  Blake3Hasher& update(std::span<const std::uint8_t> input);
  Blake3Hasher& update(std::string_view input);

  /// The 32-byte output for everything fed so far; the hasher stays usable
  /// and more input may follow.
  Blake3Digest finalize() const;
  /// Extended output: fills `out` with output bytes starting at byte `seek`
  /// of the output stream.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  /// Back to the initial state of the same mode (and key).
  void reset();

 private:
  struct Uninit {};
  explicit Blake3Hasher(Uninit) {}
  // Storage for the C library's blake3_hasher, which stays out of this
  // header; blake3.cc checks that size and alignment fit.
  static constexpr std::size_t kStateSize = 1912;
  alignas(8) unsigned char state_[kStateSize];
};

}  // namespace dz
