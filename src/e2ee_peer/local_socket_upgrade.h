// LocalSocketUpgrade: a phone's accepted WebSocket upgrade request, handed
// by the local API to the peer session that will answer it.
//
// Internal: it carries Beast types and is included only by the .cc files of
// the local API's session route, the local transport and their tests.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>

namespace dz {

struct LocalSocketUpgrade {
  /// The connection, shared with the HTTP server (which may still cut it
  /// when the daemon stops). Nothing past the request has been read.
  std::shared_ptr<boost::beast::tcp_stream> stream;
  /// The upgrade request as received; already checked by the route.
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

}  // namespace dz
