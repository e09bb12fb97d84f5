// Coroutines started a few at a time on one loop.
//
// A burst of new sessions spawned at once puts every one's first step in
// its loop's queue, and whatever comes behind them (a heartbeat of a phone
// already there, a request head, an accept) waits for all of them. A lane
// queues the starts instead: one handler of its own on the loop spawns a
// batch, then posts itself behind whatever the loop was given meanwhile,
// so the wait of the work behind a burst is one batch's starts a turn.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/task.h"

namespace dz {

class SpawnLane : public std::enable_shared_from_this<SpawnLane> {
 public:
  /// How each spawned coroutine's end is handled.
  using OnEnd = std::function<void(std::exception_ptr)>;

  /// A lane whose handler runs on `loop` and spawns `per_turn` a turn.
  /// Held by a shared pointer: its handler keeps it while queued.
  SpawnLane(Executor loop, std::size_t per_turn, OnEnd on_end)
      : loop_(std::move(loop)), per_turn_(per_turn), on_end_(std::move(on_end)) {}

  /// Queues `task` to be spawned on `strand`. Thread-safe. Queued tasks
  /// outlive whoever queued them: they start unless dropped.
  void spawn(Executor strand, Task<void> task);

  /// Destroys the tasks not started yet, and with their frames what they
  /// hold. Thread-safe.
  void drop();

 private:
  void run();

  const Executor loop_;
  const std::size_t per_turn_;
  const OnEnd on_end_;
  std::mutex mu_;
  std::deque<std::pair<Executor, Task<void>>> pending_;  // a task's strand and the task
  bool scheduled_ = false;
};

}  // namespace dz
