// The far end of a connection, played by a fuzz target on the thread that
// runs the daemon's side: the input goes out in writes of a size the input
// chooses, and before each write the daemon's io_context runs until no
// handler is ready, so each write reaches a reader that has taken in all
// the earlier ones (loopback and socket pairs deliver a write before it
// returns). Whatever the daemon's side sends back is read and dropped, so
// it never waits for room; the bytes are kept for the target to look at.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace dz::fuzz {

class HandDrivenPeer {
 public:
  /// Takes `fd` (a connected socket, made non-blocking here); with -1,
  /// only drives the io_context.
  HandDrivenPeer(boost::asio::io_context& io, int fd) : io_(io), fd_(fd) {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // On TCP, Nagle's algorithm would hold a small write back until the
    // daemon's side acknowledged the last one, which it delays: the write
    // would reach it only after a wait, not before send() returns. (A
    // socket pair has no such option; the call then fails harmlessly.)
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~HandDrivenPeer() { close(); }
  HandDrivenPeer(const HandDrivenPeer&) = delete;
  HandDrivenPeer& operator=(const HandDrivenPeer&) = delete;

  /// Runs every ready handler, reading what the daemon's side sent, until
  /// nothing is left to run.
  void settle() {
    for (;;) {
      io_.restart();
      const std::size_t ran = io_.poll();
      const bool read = drain();
      if (ran == 0 && !read) return;
    }
  }

  /// Sends `bytes` in writes of `step` bytes (all at once when 0), settling
  /// before each. False when the daemon's side closed before all went out.
  bool send(std::span<const std::uint8_t> bytes, std::size_t step) {
    if (step == 0) step = bytes.size();
    std::size_t at = 0;
    while (at < bytes.size()) {
      settle();
      const std::size_t n = std::min(step, bytes.size() - at);
      std::size_t put = 0;
      while (put < n) {
        const ssize_t w = ::send(fd_, bytes.data() + at + put, n - put, MSG_NOSIGNAL);
        if (w > 0) {
          put += static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // Full: the daemon's side takes some in before the rest goes.
          settle();
        } else {
          return false;
        }
      }
      at += n;
    }
    settle();
    return true;
  }

  /// The end of what this side sends (the reading side stays open).
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Runs the io_context until `done`, reading what the daemon's side
  /// sends; aborts when the context has no work left before then (the
  /// input hangs). The wait for the next completion is cut short now and
  /// then only to read: a daemon's side that writes more than the socket
  /// holds waits for this side to read.
  void run_until(const bool& done) {
    while (!done) {
      settle();
      if (done) return;
      io_.restart();
      if (io_.run_one_for(std::chrono::milliseconds(20)) == 0 && io_.stopped()) std::abort();
    }
  }

  /// Everything the daemon's side sent so far.
  const std::string& received() const { return received_; }
  /// Set once the daemon's side closed (or reset) the connection.
  const bool& closed_by_daemon() const { return closed_; }

 private:
  bool drain() {
    if (fd_ < 0) return false;
    bool any = false;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      if (n <= 0) return any;
      // What the targets look at is the start of the exchange; a flood of
      // answers is read and dropped past this much.
      constexpr std::size_t kKept = 1 << 20;
      if (received_.size() < kKept) received_.append(buf, static_cast<std::size_t>(n));
      any = true;
    }
  }

  boost::asio::io_context& io_;
  int fd_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace dz::fuzz
