#include "api/accepted_socket.h"

#include <boost/asio/detail/socket_ops.hpp>

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || defined(BOOST_ASIO_HAS_IOCP)
#error "adopt_accepted_socket knows only the reactor's socket state"
#endif

namespace dz::api {
namespace {

namespace socket_ops = boost::asio::detail::socket_ops;

// The socket's implementation, a protected member of basic_socket, reached
// through a pointer to member taken in a derived class (which may name it).
struct ImplAccess : boost::asio::ip::tcp::socket {
  static auto& state_of(boost::asio::ip::tcp::socket& s) {
    return (s.*(&ImplAccess::impl_)).get_implementation().state_;
  }
};

}  // namespace

boost::system::error_code adopt_accepted_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                                                int fd) {
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) return ec;
  // Asio marks every assigned descriptor as possibly duplicated (its close
  // then deletes it from the epoll set by hand, in case another descriptor
  // keeps the socket open) and as blocking until its first operation says
  // otherwise. Neither is true of what the caller hands over (asking the
  // descriptor would cost the system call saved).
  auto& state = ImplAccess::state_of(socket);
  state &= static_cast<socket_ops::state_type>(~socket_ops::possible_dup);
  state |= socket_ops::internal_non_blocking;
  return ec;
}

}  // namespace dz::api
