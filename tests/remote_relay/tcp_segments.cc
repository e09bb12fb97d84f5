// Kept apart: <linux/tcp.h> (whose tcp_info has the segment counts) and
// glibc's <netinet/tcp.h> (which Asio includes) cannot share a file.
#include "tcp_segments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>

namespace dz::test {
namespace {

// The socket's TCP_INFO when the kernel filled it up to `field_end` (the
// end of the newest field the caller reads).
std::optional<tcp_info> read_tcp_info(int fd, std::size_t field_end) {
  struct tcp_info info {};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < field_end) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::uint32_t> tcp_data_segments_in(int fd) {
  auto info = read_tcp_info(fd, offsetof(struct tcp_info, tcpi_data_segs_in) + sizeof(tcp_info::tcpi_data_segs_in));
  if (!info) return std::nullopt;
  return info->tcpi_data_segs_in;
}

std::optional<TcpBytesOut> tcp_bytes_out(int fd) {
  auto info = read_tcp_info(fd, offsetof(struct tcp_info, tcpi_bytes_sent) + sizeof(tcp_info::tcpi_bytes_sent));
  if (!info) return std::nullopt;
  return TcpBytesOut{info->tcpi_bytes_sent, info->tcpi_notsent_bytes};
}

}  // namespace dz::test
