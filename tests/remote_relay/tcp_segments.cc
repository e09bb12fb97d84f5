// Kept apart: <linux/tcp.h> (whose tcp_info has the segment counts) and
// glibc's <netinet/tcp.h> (which Asio includes) cannot share a file.
#include "tcp_segments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace dz::test {

std::optional<std::uint32_t> tcp_data_segments_in(int fd) {
  struct tcp_info info {};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(struct tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return std::nullopt;
  return info.tcpi_data_segs_in;
}

std::optional<TcpBytesOut> tcp_bytes_out(int fd) {
  struct tcp_info info {};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(struct tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return std::nullopt;
  return TcpBytesOut{info.tcpi_bytes_sent, info.tcpi_notsent_bytes};
}

}  // namespace dz::test
