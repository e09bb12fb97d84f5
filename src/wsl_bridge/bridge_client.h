// The one connection to the task bridge: a child process that reads one
// request per line on its standard input and answers one reply per line on
// its standard output ("tavrin-wsl-bridge/1").
//
//   auto connected = co_await connect_bridge_client(direct_bridge_command(path));
//   if (!connected) ...                                   // BridgeError
//   auto reply = co_await send_bridge_request(*connected, command::ListSessions{});
//   if (auto* s = reply ? std::get_if<payload::Sessions>(&*reply) : nullptr) ...
//
// Requests are multiplexed by id over the one pair of pipes, so any number
// may be in flight from any task; replies may come in any order. Each waits
// at most the launch spec's request time-out (8 s) after its line was
// written. The caller checks that the payload kind fits its command.
//
// A background reader task routes reply lines to waiting requests. It stops
// for good at the first line that is not a valid reply (logging one of two
// warnings under log::kBridgeClient, hidden by the default filter): waiting
// requests then fail with Closed, later ones with Timeout. Nothing restarts
// or reconnects the bridge.
//
// Lifetime: the client is shared. When the last handle goes the bridge
// process is killed (with its process group) and reaped; the reader holds
// no handle of its own. Agent sessions live in tmux, outside that group.
//
// Thread rule: every function may be called from any task concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/result.h"
#include "platform/task.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_error.h"
#include "wsl_bridge/bridge_launch.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz::wsl_bridge {

class BridgeClient;

/// Starts the bridge (stdin and stdout piped, stderr passed through) and
/// checks it with `ping` (must answer pong) and `capabilities` (must answer
/// capabilities). Fails with InvalidConfiguration for an empty program or a
/// zero time-out (nothing started), Spawn when the process cannot start,
/// the error of a check request unchanged, or InvalidResponse after shutting
/// the bridge down when a check gets the wrong reply kind.
Task<Result<std::shared_ptr<BridgeClient>, BridgeError>> connect_bridge_client(BridgeLaunchSpec spec);

/// Sends one command and waits for its reply. Fails with
/// InvalidConfiguration when the request JSON exceeds 1,048,576 bytes
/// (nothing sent), Closed when the line cannot be written or the bridge
/// stops answering, Timeout, InvalidResponse (wrong protocol or id, ok
/// without payload) or Rejected ("code: message"; "bridge_rejected: bridge
/// rejected the request" when the refusal has no error record).
///
/// Abandoning the call (cancelling the awaiting task) is safe at any point:
/// its entry is removed, and a line already being written is completed
/// first so that the next request's line is never corrupted.
///
/// Build the command into a named BridgeCommand before awaiting: GCC 12
/// copies an aggregate temporary such as `command::HasSession{name}`
/// bytewise when it is created inside a co_await expression, and the
/// process later frees its string at a stale address.
///   BridgeCommand ask = command::HasSession{name};
///   auto reply = co_await send_bridge_request(client, std::move(ask));
Task<Result<BridgePayload, BridgeError>> send_bridge_request(std::shared_ptr<BridgeClient> client,
                                                             BridgeCommand command);

/// Asks the bridge to end (closes its standard input, unless a request is
/// being written, then sends it SIGTERM), so that it cleans up after
/// itself; kills it only when it has not exited within kBridgeExitGrace,
/// then waits at most kBridgeShutdownWait. Fails every waiting request with
/// Closed. Later requests fail with Closed once writing fails. A second
/// call only clears the waiting requests. Never fails.
Task<void> shutdown_bridge_client(std::shared_ptr<BridgeClient> client);

/// Why the reader stops at a line of the bridge's output.
enum class BridgeLineFault {
  /// Not UTF-8: "task bridge emitted an invalid or oversized response".
  InvalidText,
  /// Not one reply: "task bridge emitted non-protocol output on stdout".
  NotProtocol,
};

/// The reader's gate for one line of the bridge's output (without its line
/// feed): a carriage return before the line feed is dropped, the rest must
/// be UTF-8 and read as one reply.
Result<BridgeResponse, BridgeLineFault> read_bridge_reply_line(std::string_view line);

/// Number of requests waiting for their reply (diagnostics and tests).
std::size_t pending_bridge_requests(const BridgeClient& client);

}  // namespace dz::wsl_bridge
