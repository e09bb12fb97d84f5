// CodexHistoryService: the application state's one handle to Codex history
// (member `history`): the WSL distribution of the current app-server
// connection, the thread cache of the last listing, and the connection.
//
// The peer's agent operations lock the service, call ensure_app_server,
// then app_server_request as often as they need, read and update the cache,
// and only then release the lock. Holding it across app-server exchanges
// (up to 12 s per call, and one reconnect with a second call) serialises
// all Codex history work of all phones, on purpose: one child serves them
// all and its replies are matched by id on one connection.
//
// Thread rule: the service is a shared handle; its state is reached only
// through a CodexHistoryLock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "control/history_records.h"
#include "control/json.h"
#include "history/app_server_connection.h"
#include "history/app_server_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::history {

struct CodexHistoryState {
  /// The distribution of the current connection; empty for the default one.
  std::string distribution;
  /// Thread id to listed item. The agent operations own its contents; a
  /// replaced connection empties it.
  std::map<std::string, AgentHistoryItem> thread_cache;
  std::shared_ptr<AppServerConnection> connection;
  AppServerOptions options;
};

/// Connects when there is no connection or the distribution changed
/// (closing the old child and emptying the cache first); succeeds at once,
/// without looking at the connection's health, otherwise. A name that fails
/// validate_wsl_distribution changes nothing.
Task<Result<void, AppServerError>> ensure_app_server(CodexHistoryState& state, std::string distribution);

/// One request on the stored connection. Closed at once without one.
/// Closed, Timeout and InvalidResponse replace the connection once and
/// retry once; a Rejected reply is returned as it is. The result stays
/// text (AppServerResult): large reads build only what their caller uses.
Task<Result<AppServerResult, AppServerError>> app_server_exchange(CodexHistoryState& state, std::string distribution,
                                                                  std::string method, json::Value params);

/// app_server_exchange with the result built, for small results.
Task<Result<json::Value, AppServerError>> app_server_request(CodexHistoryState& state, std::string distribution,
                                                             std::string method, json::Value params);

class CodexHistoryService;

/// Holds the service's lock; the state is reachable while it lives.
class CodexHistoryLock {
 public:
  CodexHistoryState& state() { return *state_; }
  CodexHistoryState* operator->() { return state_; }

 private:
  friend class CodexHistoryService;
  struct Held;
  CodexHistoryLock(std::shared_ptr<Held> held, CodexHistoryState* state) : held_(std::move(held)), state_(state) {}
  std::shared_ptr<Held> held_;
  CodexHistoryState* state_;
};

class CodexHistoryService {
 public:
  /// No connection, an empty distribution and an empty cache.
  explicit CodexHistoryService(AppServerOptions options = {});

  /// Waits for the lock (first come, first served; not cancellable).
  Task<CodexHistoryLock> lock();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace dz::history
