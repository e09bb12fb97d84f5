#include "platform/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace dz {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the operating system's random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string format_uuid_v4(std::uint8_t b[16]) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0F]);
  }
  return s;
}

namespace {

// Identifiers are made at every message a phone is sent (each envelope has
// one), and each getrandom(2) is a system call: a heartbeat's answer spent
// more on it than on its JSON. Their bytes come from the same kernel
// source, taken a block at a time per thread. A block is never shared
// between threads, and a forked child drops what its parent's thread had
// left, so no two processes hand out the same bytes.
struct IdentifierBytes {
  std::array<std::uint8_t, 512> block;
  std::size_t used = block.size();
};
thread_local IdentifierBytes identifier_bytes;

void drop_identifier_bytes() { identifier_bytes.used = identifier_bytes.block.size(); }

void take_identifier_bytes(std::span<std::uint8_t> out) {
  static const int registered = pthread_atfork(nullptr, nullptr, &drop_identifier_bytes);
  (void)registered;
  IdentifierBytes& b = identifier_bytes;
  if (b.block.size() - b.used < out.size()) {
    fill_random(b.block);
    b.used = 0;
  }
  std::memcpy(out.data(), b.block.data() + b.used, out.size());
  // Bytes handed out are not kept.
  std::memset(b.block.data() + b.used, 0, out.size());
  b.used += out.size();
}

}  // namespace

std::string new_uuid_v4_string() {
  std::uint8_t b[16];
  take_identifier_bytes(b);
  return format_uuid_v4(b);
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace dz
