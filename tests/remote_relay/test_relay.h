// TestRelay: a relay of our own for the tests, a small WebSocket server on
// 127.0.0.1 that plays the relay the daemon dials.
//
// "/v1/relay/desktop?routeId=<route>" with "Authorization: Bearer
// <secret>" is the desktop's link (one at a time; a wrong secret or route
// is answered 401 / 404). "/v1/relay/phone?routeId=<route>" is a phone: it
// gets a peer id, the desktop an Open, and from then on binary messages go
// both ways as Data frames; either side's end becomes a Close. With a
// certificate it serves wss instead of ws.
//
// Tests can also speak relay frames to the desktop themselves, read the
// frames the desktop sent (pings and phone-bound Data excluded), stay
// silent, drop the link, flood the desktop with Opens for peers that
// never speak (and drop them again) while real phones go on, or stop
// reading the desktop while peers of its own pour Data at it. Everything runs on the relay's own thread
// but the desktop link's reads and writes, which have a thread of their
// own; the methods here may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secure_channel/relay_frame.h"

namespace dz::test {

struct TestRelayOptions {
  std::string route_id = "route-0123456789";
  std::string secret = "relay-secret-0123456789abcdefghijklmnopqrstuv";
  /// PEM chain and key: serve wss. Empty: plain ws.
  std::string certificate_pem;
  std::string private_key_pem;
  /// Accept the desktop but never read from it: no pongs, no frames.
  bool silent = false;
  /// Accept TCP connections but never answer: no TLS, no HTTP, no upgrade.
  bool mute = false;
  /// Keep the frames the desktop sends for next_desktop_frame(); off for
  /// phones that only pass through (benchmarks), whose Data goes to them.
  bool record_frames = true;
  /// Send each relay frame to the desktop as one WebSocket frame, as a
  /// relay that forwards whole frames does. Off, Beast's default splits
  /// each into 4 KiB frames, which the tests keep so that the desktop's
  /// reassembly is exercised; a benchmark of the desktop's cost per frame
  /// turns it on (split, a 62 KiB frame woke the desktop some 16 times).
  bool whole_frames = false;
  /// Time each phone's turns at the desktop: from a phone's Data frame
  /// handed to the desktop's writer to the desktop's next Data frame for
  /// that phone read off the link (take_slowest_desktop_turn_ms). What
  /// the desktop adds to a phone's round trip, with the frame's wait in
  /// this relay's queue to the desktop but without the relay thread's
  /// reading of the phone, its routing of the answer or its writing to the
  /// phone. Off for tests.
  bool time_desktop_turns = false;
};

class TestRelay {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  /// "ws://127.0.0.1:<port>", or "wss://<host>:<port>" with a certificate.
  std::string url(const std::string& host = "127.0.0.1") const;
  const TestRelayOptions& options() const;

  /// Desktop links accepted so far, and handshakes refused.
  int desktop_links() const;
  int refused_handshakes() const;
  /// Waits until `count` desktop links have been accepted.
  bool wait_for_desktop_links(int count, std::chrono::milliseconds limit) const;
  /// When each accepted link came up and (if it did) went down.
  std::vector<Clock::time_point> link_up_times() const;
  std::vector<Clock::time_point> link_down_times() const;
  /// When each TCP connection was accepted.
  std::vector<Clock::time_point> accept_times() const;
  /// Pings received on the current link.
  int pings() const;
  bool wait_for_pings(int count, std::chrono::milliseconds limit) const;
  /// Waits until the current link is gone (the desktop ended it).
  bool wait_for_link_down(int count, std::chrono::milliseconds limit) const;

  /// One message to the desktop on the current link, as is.
  void send_to_desktop(std::vector<std::uint8_t> bytes, bool text = false);
  void send_frame(relay::RelayFrameKind kind, const std::array<std::uint8_t, 16>& peer,
                  std::vector<std::uint8_t> payload = {});
  /// The next frame the desktop sent (in order), if one comes in time.
  std::optional<relay::RelayFrame> next_desktop_frame(std::chrono::milliseconds limit);
  /// Closes the current link's socket without a close message.
  void drop_desktop();

  /// Opens `count` peers of the flood's own (ids that no phone gets), in
  /// batches of `batch`: each batch's Opens, then (with `drop`) a Close
  /// for each of them. The next batch goes once the desktop has read all
  /// but `batch` of the frames before it and answered all but two batches
  /// of peers with their Close (or none came for 500 ms), so the flood runs as fast
  /// as the desktop reads and answers, and neither side's backlog at this
  /// relay grows. Phones keep being served between batches. With
  /// `hold_last`, the last batch waits for release_flood().
  void flood_opens(int count, int batch, bool drop, bool hold_last = false);
  void release_flood();
  /// Waits until every frame of the flood has been written to the desktop.
  bool wait_for_flood_sent(std::chrono::milliseconds limit) const;
  /// Close frames the desktop sent for flood peers so far (never recorded
  /// for next_desktop_frame()).
  int flood_closes() const;
  /// Ends the flood_opens peers the desktop still holds: a Close for each
  /// the desktop has not closed itself, as a relay sends when such peers
  /// go away.
  void drop_flood_peers();

  /// Stops reading the desktop's link, this one and every later one,
  /// until pour_ends(): what the desktop sends (Closes, answers, pings)
  /// stays in its socket. Meanwhile, on each link, `peers` peers of the
  /// flood's own are opened, each is sent `first` as Data, and then each
  /// in turn `frames` times a Data frame of `frame_size` bytes. The Data
  /// is made as it goes: a frame is pushed only while fewer than a few
  /// wait to be written to the desktop, so this relay never holds more
  /// than those whatever the desktop does. A round done, the next one
  /// opens fresh peers on the same link; once the desktop has ended the
  /// link and dialled again, the pour starts over on the new one.
  void pour_data(std::vector<std::uint8_t> first, int peers, int frames, std::size_t frame_size);
  /// Ends the pour and reads the desktop's link again.
  void pour_ends();
  struct PourCounts {
    long opens = 0;
    long data_frames = 0;  // the payload-sized ones, pushed to a link
  };
  PourCounts pour_counts() const;

  /// The most messages that waited at once to be written to the desktop
  /// since the last call: where this relay's one thread falls behind what
  /// it is asked to forward, frames for the desktop queue up here.
  std::size_t take_desktop_backlog_peak();
  /// The slowest desktop turn (TestRelayOptions::time_desktop_turns) since
  /// the last call, in milliseconds, among the phones that made at least
  /// `round_trips` turns since then: a kept session's, where a flood's
  /// phones each make a turn or two. 0 when none did.
  double take_slowest_desktop_turn_ms(int round_trips);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A certificate authority made for one test, and certificates it signs.
struct TestCertificates {
  std::string ca_pem;
  std::string certificate_pem;  // for `host_name`, chained to the CA
  std::string private_key_pem;
};
/// A fresh CA and a server certificate naming `host_name` (a DNS name).
TestCertificates make_test_certificates(const std::string& host_name);

}  // namespace dz::test
