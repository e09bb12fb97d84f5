// ParserFeed: when the HTTP server hands its read buffer to Beast's request
// parser again. Shared with the request fuzz target, which must feed the
// parser exactly as the server does.
//
// Beast 1.81's chunk parser, once it has read a last-chunk line ("0\r\n")
// as the only buffered bytes and asked for more, asserts that its next call
// brings at least five bytes: a client that sends that line and then one
// byte would abort a build with assertions if the server, like Beast's own
// read loop, fed the parser after every read. No request ends less than
// five bytes after any point where the parser stops (the shortest ending of
// a chunked body, a last chunk without trailer, is "0\r\n\r\n"; a head ends
// in a blank line after a request line), so waiting for five buffered bytes
// never holds up a valid request.
#pragma once

#include <algorithm>
#include <cstddef>

namespace dz::api {

class ParserFeed {
 public:
  static constexpr std::size_t kShortestEnding = 5;
  /// Reads of a request head: one typical head in one read.
  static constexpr std::size_t kHeadRead = 4096;
  /// Reads of a body: large enough that a 2 MiB body takes few reads, small
  /// enough that a connection's buffer stays small (the parser takes body
  /// bytes out of it as they arrive).
  static constexpr std::size_t kBodyRead = 64 * 1024;

  /// True when the buffer, holding `buffered` bytes, is to be parsed now;
  /// otherwise more bytes are read first.
  bool ready(std::size_t buffered) const { return buffered >= need_; }
  /// After a parse that left `left` bytes buffered; `asked_more` when the
  /// parser answered that it needs more.
  void parsed(bool asked_more, std::size_t left) {
    need_ = asked_more ? std::max(left + 1, kShortestEnding) : 1;
  }

 private:
  std::size_t need_ = 1;
};

}  // namespace dz::api
