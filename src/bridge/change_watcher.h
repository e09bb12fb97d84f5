// Change detection for wait_for_change.
//
// Each watched session's pane output is copied by tmux (pipe-pane) into a
// FIFO of ours; one poller thread sleeps in epoll on all FIFOs and moves the
// session's sequence as soon as output arrives, waking its waiters. Screen
// captures (compared by hash) are only the first look at a session, a rare
// safety check, and the fallback when the pane's output cannot be piped to
// us (another pipe is on it): then waiters poll. An idle watched session
// costs nothing but that rare safety capture.
//
// Sequences come from one counter seeded from the clock, so a number never
// repeats across sessions, watches or bridge restarts; "changed" simply means
// the session's current sequence differs from the caller's.
//
// Thread-safe: any number of threads may wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/bridge_error.h"
#include "bridge/tmux.h"
#include "platform/result.h"

namespace dz::bridge {

class ChangeWatcher {
 public:
  struct Options {
    /// Re-capture this often while someone waits even without output. Only
    /// a backstop: output wakes waiters, and a replaced or closed pipe is
    /// noticed when its writer goes away. Every capture starts a tmux
    /// client, which is what an idle watched session would pay for.
    std::chrono::milliseconds safety_interval{20000};
    /// Capture interval when the session's output cannot be piped to us.
    std::chrono::milliseconds poll_interval{200};
    /// Stop piping a session nobody has waited on for this long.
    std::chrono::milliseconds idle_release{60000};
  };

  struct Outcome {
    std::uint64_t sequence = 0;
    bool changed = false;
    bool running = false;
  };

  /// `fifo_dir` must be a private directory whose path holds only
  /// [A-Za-z0-9/._-] (it is written into a tmux shell command).
  ChangeWatcher(const Tmux& tmux, std::filesystem::path fifo_dir, Options options);
  ChangeWatcher(const Tmux& tmux, std::filesystem::path fifo_dir) : ChangeWatcher(tmux, std::move(fifo_dir), Options{}) {}
  /// Calls shutdown() and joins the poller.
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  /// Returns at once when the session's sequence differs from
  /// `after_sequence` or the session is gone; otherwise when it changes or
  /// after `wait`. Fails only when tmux cannot be asked.
  Result<Outcome, BridgeFault> wait(const std::string& session, std::uint64_t after_sequence,
                                    std::chrono::milliseconds wait);

  /// Asks for a capture at the next chance: the session was resized or
  /// detached, which can change the screen without any output.
  void touch(const std::string& session);

  /// Wakes every waiter (they answer "unchanged") and closes every pipe.
  void shutdown();

 private:
  struct Watch;
  std::shared_ptr<Watch> acquire(const std::string& session);
  void ensure_pipe(Watch& w);
  void release_pipe(Watch& w, bool tell_tmux);
  void forget(const std::shared_ptr<Watch>& w);
  void poll_loop();
  void collect_idle();

  const Tmux& tmux_;
  std::filesystem::path fifo_dir_;
  Options options_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::map<std::uint64_t, std::shared_ptr<Watch>> by_id_;
  std::uint64_t next_id_ = 1;
  std::thread poller_;
};

}  // namespace dz::bridge
