#include "platform/socket_records.h"

#include <boost/asio/ip/tcp.hpp>

namespace dz {

void reserve_socket_records(const std::vector<Executor>& loops, std::size_t per_loop) {
  namespace asio = boost::asio;
  for (const Executor& loop : loops) {
    // All open together: a record is given back when its socket closes,
    // and the next socket would only take it again.
    std::vector<asio::ip::tcp::socket> sockets;
    sockets.reserve(per_loop);
    for (std::size_t i = 0; i < per_loop; ++i) {
      asio::ip::tcp::socket& socket = sockets.emplace_back(loop);
      boost::system::error_code ec;
      socket.open(asio::ip::tcp::v4(), ec);
      if (ec) break;
    }
  }
}

}  // namespace dz
