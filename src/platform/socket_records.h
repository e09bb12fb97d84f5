// Setting aside, once, the record the event loop keeps for every socket it
// watches.
//
// Asio's reactor gives each open socket a small record (its registration
// and queued operations, some 170 bytes) and, once the socket closes, keeps
// the record for the next socket rather than freeing it. Records taken one
// at a time during a flood of connections land among that flood's other
// memory, a few to a page, and each keeps its page resident after the rest
// of the flood's memory is freed: after 512 held handshakes, 4.2-4.7 MiB
// stayed resident above the daemon's idle size, 2.7-3.2 MiB with the
// records set aside together beforehand (after 1,000 silent upgrades 3.6
// and 2.0 MiB). Setting them aside costs their bytes (about 200 KiB on the
// door's loop, which may hold every connection of the daemon's caps, and a
// share of that on each other loop) and a socket opened and closed for
// each.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/task.h"

namespace dz {

/// Opens `per_loop` sockets on each loop at once and closes them, so that
/// each loop's reactor keeps as many records, side by side, for the
/// sockets it will watch. Best effort: on a loop where a socket cannot be
/// opened (out of descriptors), it keeps the records made so far. Call
/// before the loops watch anything, from any thread.
void reserve_socket_records(const std::vector<Executor>& loops, std::size_t per_loop);

}  // namespace dz
