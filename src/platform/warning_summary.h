// A warning that a flood could raise once per connection (a request head
// reclaimed at the local door's connection limit, a stream refused past its
// budget, a relay peer evicted for a newcomer), logged as counted
// summaries: the first occurrence after a quiet spell at once, every later
// one of the same window counted and logged in one line with the count
// when the window ends. A flood of thousands of connections then costs a
// line every few seconds rather than a line each.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/task.h"

namespace dz {

/// How long the occurrences after a logged one are gathered into one line.
/// A few seconds keeps a flood visible in the log as it goes on, at a rate
/// nobody has to scroll through.
inline constexpr std::chrono::milliseconds kWarningSummaryWindow{5000};

class WarningSummary {
 public:
  /// Logs `message` at WARN with the count in field `count_name`; the
  /// target, the message and the name must outlive the summary (literals).
  /// The window's timer runs on `executor`.
  WarningSummary(Executor executor, std::string_view target, std::string_view message, std::string_view count_name,
                 std::chrono::milliseconds window = kWarningSummaryWindow);

  /// One occurrence. Any thread.
  void add();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dz
