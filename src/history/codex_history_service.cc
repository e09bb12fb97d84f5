/*
 * Keeps one app-server connection behind an async mutex and runs requests over it. A caller awaits
 * lock(), then passes the state it reaches through that lock to ensure_app_server, which settles
 * the distribution and the connection, and then to the request functions. Those take the state by
 * reference and do no locking of their own, so the lock has to be held across their suspensions.
 */
#include "history/codex_history_service.h"

#include <utility>

#include "platform/async_mutex.h"

namespace dz::history {

struct CodexHistoryService::Impl {
  AsyncMutex mu;
  CodexHistoryState state;
};

// The guard keeps the service alive while the lock is held.
struct CodexHistoryLock::Held {
  // Declared before the guard and so destroyed after it: the mutex inside impl still exists when
  // the guard goes.
  std::shared_ptr<CodexHistoryService::Impl> impl;
  AsyncMutexGuard guard;
};

CodexHistoryService::CodexHistoryService(AppServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->state.options = options;
}

Task<CodexHistoryLock> CodexHistoryService::lock() {
  std::shared_ptr<Impl> impl = impl_;
  AsyncMutexGuard guard = co_await impl->mu.lock();
  // Taken before impl is moved from. It stays valid because Held owns the same Impl.
  CodexHistoryState* state = &impl->state;
  co_return CodexHistoryLock(std::make_shared<CodexHistoryLock::Held>(
                                 CodexHistoryLock::Held{.impl = std::move(impl), .guard = std::move(guard)}),
                             state);
}

Task<Result<void, AppServerError>> ensure_app_server(CodexHistoryState& state, std::string distribution) {
  auto valid = validate_wsl_distribution(distribution);
  if (!valid) co_return std::move(valid).failure();
  // The name alone is not enough: after a failed connect the distribution is already set but the
  // connection is null, and the next call with that name must try again.
  if (state.distribution == distribution && state.connection) co_return Result<void, AppServerError>{};
  if (std::shared_ptr<AppServerConnection> old = std::exchange(state.connection, nullptr)) {
    co_await close_app_server(std::move(old));
  }
  state.thread_cache.clear();
  // Set before connecting, so that it holds even when connecting fails.
  state.distribution = distribution;
  auto connected = co_await connect_app_server(std::move(distribution), state.options);
  if (!connected) co_return std::move(connected).failure();
  state.connection = std::move(*connected);
  co_return Result<void, AppServerError>{};
}

Task<Result<AppServerResult, AppServerError>> app_server_exchange(CodexHistoryState& state, std::string distribution,
                                                                  std::string method, json::Value params) {
  if (!state.connection) co_return fail(app_server_error(AppServerError::Kind::Closed));
  // The first call gets copies, because the originals are needed again if the request is retried.
  std::string first_method = method;
  json::Value first_params = params;
  auto first = co_await call_app_server(state.connection, std::move(first_method), std::move(first_params));
  using Kind = AppServerError::Kind;
  if (first.ok()) co_return first;
  const Kind kind = first.error().kind;
  // Other kinds, such as Rejected, leave the connection in place for the next request.
  if (kind != Kind::Closed && kind != Kind::Timeout && kind != Kind::InvalidResponse) co_return first;

  // The connection is suspect: replace it once and retry once. The cache
  // and the distribution stay as they are.
  if (std::shared_ptr<AppServerConnection> old = std::exchange(state.connection, nullptr)) {
    co_await close_app_server(std::move(old));
  }
  auto connected = co_await connect_app_server(std::move(distribution), state.options);
  // The state now has no connection, so further exchanges answer Closed until ensure_app_server
  // connects again.
  if (!connected) co_return std::move(connected).failure();
  state.connection = std::move(*connected);
  co_return co_await call_app_server(state.connection, std::move(method), std::move(params));
}

Task<Result<json::Value, AppServerError>> app_server_request(CodexHistoryState& state, std::string distribution,
                                                             std::string method, json::Value params) {
  auto exchanged = co_await app_server_exchange(state, std::move(distribution), std::move(method), std::move(params));
  if (!exchanged) co_return std::move(exchanged).failure();
  co_return exchanged->value();  // InvalidResponse for a result that breaks the text rules
}

}  // namespace dz::history
