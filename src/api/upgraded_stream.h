// The connection handed to a takeover handler (WebSocket, event stream).
// Internal to the api component: it exposes the Beast stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>

namespace dz::api {

class UpgradedStream {
 public:
  /// Shares the stream with the server, so that a connection that drains
  /// with the server can still be cut at the shutdown deadline.
  UpgradedStream(std::shared_ptr<boost::beast::tcp_stream> stream, boost::beast::flat_buffer buffer)
      : stream_(std::move(stream)), buffer_(std::move(buffer)) {}

  boost::beast::tcp_stream& stream() { return *stream_; }
  /// The shared handle, for work that may outlive the caller's frame (a
  /// send deadline's timer) and must find the stream gone rather than freed.
  const std::shared_ptr<boost::beast::tcp_stream>& shared_stream() const { return stream_; }
  /// Bytes already read past the request (for a WebSocket, the start of the
  /// first frame).
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  std::shared_ptr<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace dz::api
