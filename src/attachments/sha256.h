// Incremental SHA-256 (OpenSSL EVP behind a pointer, so this header stays
// free of OpenSSL). A movable value owned by one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace dz::attachments {

class Sha256 {
 public:
  /// A fresh state. Aborts if OpenSSL cannot provide SHA-256 at all: the
  /// store could not check any upload without it.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  /// The digest of everything fed so far as 64 lower-case hexadecimal
  /// digits. The state is consumed: later updates start a new digest.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

/// One-shot SHA-256 in lower-case hexadecimal.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace dz::attachments
