// How many segments carrying data a TCP socket has received, from the
// kernel's own count (Linux's TCP_INFO): what a test reads to see whether
// the other end sent its bytes in a few segments or in many.
#pragma once

#include <cstdint>
#include <optional>

namespace dz::test {

/// The data segments `fd` has received so far; nullopt when the kernel
/// does not tell.
std::optional<std::uint32_t> tcp_data_segments_in(int fd);

}  // namespace dz::test
