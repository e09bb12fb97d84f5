// What the kernel counts for a TCP socket (Linux's TCP_INFO): what a test
// reads to see whether one end sent its bytes in a few segments or in many,
// and which of the bytes written to it have left.
#pragma once

#include <cstdint>
#include <optional>

namespace dz::test {

/// The data segments `fd` has received so far; nullopt when the kernel
/// does not tell.
std::optional<std::uint32_t> tcp_data_segments_in(int fd);

/// The bytes written to `fd` so far: those sent, and those still held in
/// the socket (by a cork, say).
struct TcpBytesOut {
  std::uint64_t sent = 0;
  std::uint32_t not_sent = 0;
};
/// nullopt when the kernel does not tell.
std::optional<TcpBytesOut> tcp_bytes_out(int fd);

}  // namespace dz::test
