// Strands for the units of work that live on one loop (a connection, a
// phone's session).
//
// A strand made over a type-erased executor is too large for the erased
// executor's own buffer: every copy of it (each completion, each resumed
// coroutine) shares a heap block through an atomic count, and every
// dispatch through it makes another. A strand of the io_context's own
// executor fits, and is what a loop's units of work get.
#pragma once

#include "platform/task.h"

namespace dz {

/// A new strand on the loop (io_context) of `ex`; over `ex` itself when
/// `ex` is not an io_context's executor.
Executor make_loop_strand(const Executor& ex);

/// `ex` itself when it is a strand already (its handlers never run at the
/// same time as one another), else a new strand on its loop. Work that
/// must be serial and starts on a strand (a phone's session inside its
/// connection) stays on that one: a strand nested in another serialises
/// nothing more and costs a second queue at every step.
Executor serial_executor(const Executor& ex);

}  // namespace dz
