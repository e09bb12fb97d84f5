// The Codex app-server client: one long-lived `codex app-server` child
// spoken to in line-delimited JSON over its standard input and output.
//
// Requests {"id", "method", "params"} are written whole under the
// connection's writer lock; one reader task per connection owns the child's
// output and hands each reply to the call waiting for its id. Every way a
// call ends removes its pending entry; a reader that stops (end of output,
// a line that is not JSON, an over-long line) fails every pending call with
// Closed, and the service then reconnects once (codex_history_service.h).
//
// The child is `wsl.exe [-d D] --exec bash -lc <script>`; on this host the
// process layer runs the tail after --exec directly, so a login shell puts
// $HOME/.local/bin first on PATH and execs `codex app-server`. Its standard
// error goes to /dev/null. Dropping the last handle of a connection kills
// the child.
//
// Thread rule: a connection may be used from any thread; its parts guard
// themselves. Coroutine arguments are taken by value: pass named values
// (g++ 12 mishandles temporaries inside a co_await expression).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/json.h"
#include "history/app_server_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::history {

/// Longest outgoing message and longest incoming line, without the line
/// feed: thread reads with all their turns can be large.
inline constexpr std::size_t kAppServerMaxLineBytes = 8'388'608;
/// Longest rejection text kept from an "error" reply, in characters.
inline constexpr std::size_t kAppServerRejectionLimit = 500;
inline constexpr std::string_view kAppServerRejectedDefault = "Codex app-server 拒绝了历史请求。";

struct AppServerOptions {
  /// How long a call waits for its reply, counted from after its request
  /// was written. Long enough for a cold app-server to load its threads.
  std::chrono::milliseconds call_timeout{12'000};
  /// How long closing waits for the killed child to exit.
  std::chrono::milliseconds close_wait{2'000};
};

struct AppServerCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const AppServerCommand&, const AppServerCommand&) = default;
};

/// Empty (the default distribution), or at most 80 bytes of ASCII letters,
/// digits, '.', '-' and '_' starting with a letter or digit; else
/// InvalidDistribution.
Result<void, AppServerError> validate_wsl_distribution(std::string_view name);

/// "wsl.exe" with "-d" and the name when one is given, then "--exec",
/// "bash", "-lc" and the script that execs `codex app-server`.
Result<AppServerCommand, AppServerError> app_server_command(std::string_view distribution);

/// The params of the requests the daemon sends, keys in byte order.
json::Value initialize_params();
/// "thread/list" for the agent-history listing.
json::Value thread_list_params(std::uint32_t limit);
/// "thread/list" for finding the thread of a managed task in `cwd`.
json::Value task_thread_list_params(std::string_view cwd);
/// "thread/read"; turns only for conversations and turn states.
json::Value thread_read_params(std::string_view thread_id, bool include_turns);

/// The "result" of one reply, kept as its JSON text inside the reply line:
/// its syntax checked, nothing built. A thread read with all its turns runs
/// to megabytes of free-form values of which a conversation page keeps a
/// few; callers build only what they use, and the text rules (UTF-8, depth)
/// are checked on what is built, as for skipped members of our messages.
class AppServerResult {
 public:
  /// A JSON null.
  AppServerResult();
  AppServerResult(std::shared_ptr<const std::string> line, std::string_view json)
      : line_(std::move(line)), json_(json) {}

  std::string_view json() const { return json_; }
  /// The whole tree, for small results (listings, the handshake);
  /// InvalidResponse when a value breaks the text rules.
  Result<json::Value, AppServerError> value() const;

 private:
  std::shared_ptr<const std::string> line_;
  std::string_view json_;
};

class AppServerConnection;

/// Starts the child, starts its reader, and performs "initialize" and the
/// "initialized" notification. Spawn when the child cannot start; the
/// error of "initialize" (the child is then closed); the write's error
/// when "initialized" cannot be sent (the child is closed in the background).
Task<Result<std::shared_ptr<AppServerConnection>, AppServerError>> connect_app_server(std::string distribution,
                                                                                      AppServerOptions options);

/// One request and its reply's "result". Closed at once, before anything
/// is written, when the connection's reader has ended (the child stopped
/// speaking the protocol, or exited) or it was closed; Closed when the
/// request cannot be written or the connection closes meanwhile, Timeout
/// after the call
/// deadline, Rejected for an "error" reply, InvalidResponse for a reply
/// with neither.
Task<Result<AppServerResult, AppServerError>> call_app_server(std::shared_ptr<AppServerConnection> connection,
                                                              std::string method, json::Value params);

/// Writes one message as a compact line. InvalidResponse (nothing written)
/// when its text exceeds the line limit; Closed when the write fails.
Task<Result<void, AppServerError>> write_app_server_message(std::shared_ptr<AppServerConnection> connection,
                                                            json::Value message);

/// Kills the child, waits up to the close wait for it, and fails every
/// pending call with Closed. Always completes.
Task<void> close_app_server(std::shared_ptr<AppServerConnection> connection);

/// The child's process id, or -1 once closed (for tests and logs).
int app_server_pid(const AppServerConnection& connection);

}  // namespace dz::history
