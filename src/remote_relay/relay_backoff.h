// RelayBackoff: the wait before each reconnect to the relay.
//
// 250 ms after the first failure, doubling after each wait up to 10 s, and
// back to 250 ms once a connection was up: a relay that restarts is found
// again within a quarter second, while one that stays down costs one
// attempt per 10 s.
#pragma once

#include <algorithm>
#include <chrono>

namespace dz::remote_relay {

inline constexpr std::chrono::milliseconds kFirstReconnectWait{250};
inline constexpr std::chrono::milliseconds kLongestReconnectWait{10'000};

class RelayBackoff {
 public:
  /// The wait to take now; the one after it is twice as long (capped).
  std::chrono::milliseconds next() {
    std::chrono::milliseconds wait = wait_;
    wait_ = std::min(wait_ * 2, kLongestReconnectWait);
    return wait;
  }
  /// After a connection that was up.
  void reset() { wait_ = kFirstReconnectWait; }

 private:
  std::chrono::milliseconds wait_ = kFirstReconnectWait;
};

}  // namespace dz::remote_relay
