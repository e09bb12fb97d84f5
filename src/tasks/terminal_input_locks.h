// TerminalInputLocks: the one input lock per tmux session, shared by every
// door that types into a task's terminal.
//
// The local API's delayed submit types its text, pauses and then presses
// Enter, holding the session's lock across both steps; a phone's text and
// keys (the control plane) take the same lock for each step, and so does
// the delivery of a phone's prompt. Input from
// either door can then never land between a text and its Enter and submit
// a mixed line. The daemon has one instance, in its shared state, so both
// doors reach the same locks.
//
// Thread rule: lock() may be called from any thread; a Held value is
// released by dropping it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/async_mutex.h"
#include "platform/task.h"

namespace dz {

/// One async mutex per session name, alive while someone holds or waits.
class TerminalInputLocks {
 public:
  struct Held {
    std::shared_ptr<AsyncMutex> mutex;
    AsyncMutexGuard guard;
  };
  /// Waits, first come first served, until the session's lock is free.
  Task<Held> lock(const std::string& session);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> locks_;
};

}  // namespace dz
