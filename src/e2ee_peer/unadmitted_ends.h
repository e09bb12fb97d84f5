// UnadmittedEnds: the log of peer sessions that ended in error before their
// phone was admitted, as counted summaries.
//
// Such a connection is anyone's, and a flood of them (silent upgrades,
// handshakes that never finish, forged message 1s) would write one line
// each: tens of thousands a minute that bury the lines that matter and cost
// the daemon more than the refusals themselves. So each end is counted by
// its code, and the counts go out as one WARN line per code,
// "E2EE sessions closed before admission" {code, count}, at the end of a
// window that the first uncounted end opens: at most one burst of lines
// per window, and a lone failure still reaches the log within a window.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/task.h"

namespace dz {

class UnadmittedEnds {
 public:
  /// The summary is written from a timer on `executor`, `window` after the
  /// first end it counts.
  UnadmittedEnds(Executor executor, std::chrono::milliseconds window);
  ~UnadmittedEnds();
  UnadmittedEnds(const UnadmittedEnds&) = delete;
  UnadmittedEnds& operator=(const UnadmittedEnds&) = delete;

  /// Counts one end; `code` must be static text (peer_session_error_code).
  void count(std::string_view code);

 private:
  struct State;
  static Task<void> write_summary_later(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dz
