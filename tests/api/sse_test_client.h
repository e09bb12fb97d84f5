// A blocking Server-Sent Events client for tests: sends one GET over a
// loopback socket, reads the response head, then hands out the stream's
// frames one by one (chunked transfer decoded), each wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dz::test {

class SseClient {
 public:
  /// Connects and sends `GET target`; read the answer with status().
  /// `receive_buffer` > 0 fixes the socket's receive buffer (no growth),
  /// bounding what the kernel holds for a reader that stops reading.
  SseClient(std::uint16_t port, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    request += "\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SseClient() { close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// The response status once the head arrived (0 when it did not within
  /// `limit`). For an answer other than 200, body() then holds its body.
  unsigned status(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!head_done_) {
      std::size_t end = raw_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head_ = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        head_done_ = true;
        break;
      }
      if (!fill(deadline)) return 0;
    }
    if (status_ == 0 && head_.size() > 12) status_ = static_cast<unsigned>(std::stoul(head_.substr(9, 3)));
    if (status_ != 200 && !chunked()) {
      const std::size_t length = content_length();
      while (raw_.size() < length && fill(deadline)) {
      }
      body_ = raw_;
    }
    return status_;
  }
  /// The value of a response header (names compared case-insensitively).
  std::string header(const std::string& name) const {
    std::size_t pos = head_.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head_.size()) {
      std::size_t next = head_.find("\r\n", pos + 2);
      std::string line = head_.substr(pos + 2, next - pos - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
      pos = next;
    }
    return {};
  }
  const std::string& body() const { return body_; }

  /// The next frame (without its closing blank line), or none when the
  /// stream ended or nothing came within `limit`; ended() tells which.
  std::optional<std::string> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (status(limit) != 200) return std::nullopt;
    for (;;) {
      decode_chunks();
      std::size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = body_.substr(0, end);
        body_.erase(0, end + 2);
        return frame;
      }
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
  }
  /// The frames, each followed by a line break, up to the first that holds
  /// `text`, or all that came before the stream ended or `limit` passed.
  std::string frames_until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline && !ended_) {
      auto frame = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!frame) break;
      seen += *frame + "\n";
      if (frame->find(text) != std::string::npos) break;
    }
    return seen;
  }
  /// True once the stream's last chunk arrived or the connection closed.
  bool ended() const { return ended_; }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  }
  bool chunked() const { return lower(header("transfer-encoding")) == "chunked"; }
  std::size_t content_length() const {
    std::string v = header("content-length");
    return v.empty() ? 0 : static_cast<std::size_t>(std::stoul(v));
  }

  // Reads what arrives before `deadline`; false on time-out or end.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void decode_chunks() {
    for (;;) {
      std::size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      if (raw_.size() < line_end + 2 + size + 2) return;
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;   // bytes not yet decoded
  std::string head_;  // status line and headers
  std::string body_;  // decoded stream text not yet handed out
  bool head_done_ = false;
  bool ended_ = false;
  unsigned status_ = 0;
};

}  // namespace dz::test
