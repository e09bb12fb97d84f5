// Handing a descriptor the door accepted itself to an Asio socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace dz::api {

/// Assigns `fd`, a connection of `protocol` accepted with
/// `accept4(SOCK_NONBLOCK)` and never duplicated, to `socket` (closed), and
/// tells Asio both facts, which it cannot know of a descriptor it did not
/// open: the socket then needs no `ioctl` to become non-blocking at its
/// first operation, and no `EPOLL_CTL_DEL` at its close (closing the only
/// descriptor of a socket takes it out of the epoll set by itself). Two
/// system calls of some ten a short connection costs, each several
/// microseconds on a virtual machine. On failure `fd` is left open for the
/// caller.
boost::system::error_code adopt_accepted_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                                                int fd);

}  // namespace dz::api
