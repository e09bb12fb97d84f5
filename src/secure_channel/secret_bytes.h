// Byte buffers for secrets: private keys, decrypted payloads, tickets and
// credentials. Their memory is overwritten with zeros before it goes back to
// the heap, including the spare capacity and every buffer a growing vector
// leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dz {

/// Overwrites `n` bytes at `p` in a way the optimiser cannot drop.
void secure_wipe(void* p, std::size_t n);

/// An allocator that wipes every block before freeing it.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

/// Overwrites a byte buffer's contents and spare capacity with zeros, then
/// releases it (the buffer is left empty, without storage).
void drop_secret_bytes(std::vector<std::uint8_t>& buffer);
void drop_secret_bytes(SecretBytes& buffer);

/// Overwrites a string's whole storage (the inline buffer of a short string
/// included) and empties it.
void wipe_string(std::string& s);

}  // namespace dz
