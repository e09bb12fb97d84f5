#include "history/app_server_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "history/agent_history.h"
#include "history/app_server_reply_line.h"
#include "history/history_text.h"
#include "platform/async_mutex.h"
#include "platform/deadline.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/use_tuple.h"
#include "platform/version.h"
#include "wsl_bridge/bridge_launch.h"

namespace dz::history {

namespace asio = boost::asio;

namespace {

using Outcome = Result<AppServerResult, AppServerError>;
// One reply slot per call: the reader sends at most one outcome into it.
using ReplySlot = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

constexpr std::string_view kAppServerScript = R"(export PATH="$HOME/.local/bin:$PATH"; exec codex app-server)";
// The daemon's version, sent as the client's.
constexpr std::string_view kClientVersion = kVersion;

AppServerError err(AppServerError::Kind kind) { return app_server_error(kind); }

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

}  // namespace

class AppServerConnection {
 public:
  std::mutex pending_mu;  // never held across a wait
  std::map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  // Under pending_mu: cleared for good once the reader has ended (or the
  // connection closed). A call after that fails at once: its reply would
  // never be read, even from a child that is still running.
  bool reading = true;
  AsyncMutex writer_mu;
  std::optional<PipeWriter> writer;
  AsyncMutex child_mu;
  std::optional<ChildProcess> child;
  std::atomic<int> pid{-1};  // for tests and logs only
  std::atomic<std::uint64_t> next_id{1};
  AppServerOptions options;

  std::shared_ptr<ReplySlot> take_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mu);
    auto node = pending.extract(id);
    return node.empty() ? nullptr : std::move(node.mapped());
  }

  void fail_pending() {
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> drained;
    {
      std::lock_guard lock(pending_mu);
      reading = false;
      drained.swap(pending);
    }
    for (auto& [id, slot] : drained)
      slot->try_send(boost::system::error_code{}, fail(err(AppServerError::Kind::Closed)));
  }
};

namespace {

// Removes a call's pending entry however the call ends, abandonment
// (its coroutine frame destroyed) included.
struct PendingEntry {
  std::shared_ptr<AppServerConnection> connection;
  std::uint64_t id;
  ~PendingEntry() {
    std::lock_guard lock(connection->pending_mu);
    connection->pending.erase(id);
  }
};

// A reply's id: a non-negative JSON integer. Anything else is not a reply.
std::optional<std::uint64_t> reply_id(const json::Value& id) {
  const json::Value::Number* n = id.as_number();
  if (n == nullptr || n->text.empty() || n->text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), out);
  if (ec != std::errc() || end != n->text.data() + n->text.size()) return std::nullopt;
  return out;
}

// "error" is looked at first: a reply carrying both is a refusal.
Outcome reply_outcome(const ReplyLine& reply, const std::shared_ptr<const std::string>& text) {
  if (reply.error) {
    const std::string* message = string_member(*reply.error, "message");
    std::string reduced = message ? sanitize_history_text(*message, kAppServerRejectionLimit) : std::string();
    if (reduced.empty()) reduced = kAppServerRejectedDefault;
    return fail(AppServerError::rejected(std::move(reduced)));
  }
  if (reply.result) return AppServerResult(text, *reply.result);
  return fail(err(AppServerError::Kind::InvalidResponse));
}

// Owns the child's output until it ends. Holds the connection only weakly,
// so an abandoned connection is not kept alive by its own reader.
Task<void> read_app_server_output(PipeReader output, std::weak_ptr<AppServerConnection> weak) {
  for (;;) {
    // One byte more than the limit for a carriage return before the LF.
    LineRead line = co_await output.read_line(kAppServerMaxLineBytes + 1);
    if (line.status != LineRead::Status::Line) break;
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    if (line.text.size() > kAppServerMaxLineBytes) break;
    // The result keeps the line alive and points into it.
    auto text = std::make_shared<const std::string>(std::move(line.text));
    // A line that is not JSON (a blank one included) means the child is not
    // speaking the protocol any more; stop rather than guess.
    std::optional<ReplyLine> reply = read_reply_line(*text);
    if (!reply) break;
    std::optional<std::uint64_t> id = reply->id ? reply_id(*reply->id) : std::nullopt;
    if (!id) continue;  // notifications and other chatter
    std::shared_ptr<AppServerConnection> connection = weak.lock();
    if (!connection) co_return;
    std::shared_ptr<ReplySlot> slot = connection->take_pending(*id);
    if (!slot) continue;  // nobody waits for this id (any more)
    slot->try_send(boost::system::error_code{}, reply_outcome(*reply, text));
  }
  if (std::shared_ptr<AppServerConnection> connection = weak.lock()) connection->fail_pending();
}

void log_unexpected_end(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::warn(log::kDaemon, what, {log::field("error", std::string_view(ex.what()))});
  } catch (...) {
    log::warn(log::kDaemon, what);
  }
}

}  // namespace

Result<void, AppServerError> validate_wsl_distribution(std::string_view name) {
  if (name.empty()) return {};
  if (!wsl_bridge::is_wsl_distro_name(name)) return fail(err(AppServerError::Kind::InvalidDistribution));
  return {};
}

Result<AppServerCommand, AppServerError> app_server_command(std::string_view distribution) {
  auto valid = validate_wsl_distribution(distribution);
  if (!valid) return std::move(valid).failure();
  AppServerCommand cmd{.program = "wsl.exe", .args = {}};
  if (!distribution.empty()) cmd.args = {"-d", std::string(distribution)};
  for (std::string_view a : {"--exec", "bash", "-lc"}) cmd.args.emplace_back(a);
  cmd.args.emplace_back(kAppServerScript);
  return cmd;
}

json::Value initialize_params() {
  return json::Value::object({
      {"capabilities", json::Value::object({{"experimentalApi", json::Value::boolean(false)}})},
      {"clientInfo", json::Value::object(
                         {{"name", str("tavrin_client")}, {"title", str("Tavrin")}, {"version", str(kClientVersion)}})},
  });
}

json::Value thread_list_params(std::uint32_t limit) {
  return json::Value::object({
      {"archived", json::Value::boolean(false)},
      {"limit", json::Value::number(std::to_string(limit))},
      {"sortDirection", str("desc")},
      {"sortKey", str("updated_at")},
  });
}

json::Value task_thread_list_params(std::string_view cwd) {
  return json::Value::object({
      {"archived", json::Value::boolean(false)},
      {"cwd", str(cwd)},
      {"limit", json::Value::number("16")},
      {"sortDirection", str("desc")},
      {"sortKey", str("updated_at")},
      {"sourceKinds", json::Value::array({str("cli"), str("appServer")})},
  });
}

json::Value thread_read_params(std::string_view thread_id, bool include_turns) {
  return json::Value::object({
      {"includeTurns", json::Value::boolean(include_turns)},
      {"threadId", str(thread_id)},
  });
}

int app_server_pid(const AppServerConnection& connection) { return connection.pid; }

Task<Result<void, AppServerError>> write_app_server_message(std::shared_ptr<AppServerConnection> connection,
                                                            json::Value message) {
  std::string text;
  json::Writer writer(text);
  writer.value(message);
  // Refused before a byte is written, so the child never sees half a line.
  if (text.size() > kAppServerMaxLineBytes) co_return fail(err(AppServerError::Kind::InvalidResponse));
  AsyncMutexGuard guard = co_await connection->writer_mu.lock();
  if (!connection->writer) co_return fail(err(AppServerError::Kind::Closed));
  auto written = co_await connection->writer->write_line(text);
  if (!written) co_return fail(err(AppServerError::Kind::Closed));
  co_return Result<void, AppServerError>{};
}

AppServerResult::AppServerResult() : json_("null") {}

Result<json::Value, AppServerError> AppServerResult::value() const {
  json::Reader reader(json_);
  auto value = reader.read_value();
  if (!value) return fail(err(AppServerError::Kind::InvalidResponse));
  return std::move(*value);
}

Task<Result<AppServerResult, AppServerError>> call_app_server(std::shared_ptr<AppServerConnection> connection,
                                                              std::string method, json::Value params) {
  const std::uint64_t id = connection->next_id.fetch_add(1);
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(executor, 1);
  {
    std::lock_guard lock(connection->pending_mu);
    if (!connection->reading) co_return fail(err(AppServerError::Kind::Closed));
    connection->pending.insert_or_assign(id, slot);
  }
  PendingEntry entry{connection, id};

  json::Value request = json::Value::object({
      {"id", json::Value::number(std::to_string(id))},
      {"method", json::Value::string(std::move(method))},
      {"params", std::move(params)},
  });
  auto written = co_await write_app_server_message(connection, std::move(request));
  if (!written) co_return fail(err(AppServerError::Kind::Closed));

  Task<std::tuple<boost::system::error_code, Outcome>> reply = slot->async_receive(use_tuple);
  auto got = co_await with_timeout(std::move(reply), connection->options.call_timeout);
  if (!got) co_return fail(err(AppServerError::Kind::Timeout));
  auto [ec, outcome] = std::move(*got);
  if (ec) co_return fail(err(AppServerError::Kind::Closed));
  co_return std::move(outcome);
}

Task<void> close_app_server(std::shared_ptr<AppServerConnection> connection) {
  {
    AsyncMutexGuard guard = co_await connection->child_mu.lock();
    std::optional<ChildProcess> child = std::exchange(connection->child, std::nullopt);
    connection->pid = -1;
    if (child) {
      if (!child->try_wait()) child->kill();
      (void)co_await child->wait_for(connection->options.close_wait);
    }
    // Dropping the handle reaps the child (on the blocking pool if it has
    // not exited yet).
  }
  connection->fail_pending();
}

Task<Result<std::shared_ptr<AppServerConnection>, AppServerError>> connect_app_server(std::string distribution,
                                                                                      AppServerOptions options) {
  auto cmd = app_server_command(distribution);
  if (!cmd) co_return std::move(cmd).failure();
  // The wsl.exe command line runs its --exec tail on this host.
  auto host = wsl_bridge::host_command_line(cmd->program, cmd->args);
  if (!host) co_return fail(err(AppServerError::Kind::Spawn));
  ProcessOptions spawn_options{.program = std::move(host->program), .args = std::move(host->args)};
  spawn_options.stdin_mode = StdioMode::Pipe;
  spawn_options.stdout_mode = StdioMode::Pipe;
  spawn_options.stderr_mode = StdioMode::Null;
  auto executor = co_await asio::this_coro::executor;
  auto child = ChildProcess::spawn(executor, spawn_options);
  if (!child) co_return fail(err(AppServerError::Kind::Spawn));
  std::optional<PipeWriter> input = child->take_stdin();
  std::optional<PipeReader> output = child->take_stdout();
  if (!input || !output) co_return fail(err(AppServerError::Kind::Spawn));

  auto connection = std::make_shared<AppServerConnection>();
  connection->options = options;
  connection->writer = std::move(*input);
  connection->pid = child->pid();
  connection->child = std::move(*child);
  asio::co_spawn(executor, read_app_server_output(std::move(*output), connection),
                 [](std::exception_ptr e) { log_unexpected_end("Codex app-server reader ended unexpectedly", e); });

  std::string method = "initialize";
  json::Value params = initialize_params();
  auto initialized = co_await call_app_server(connection, std::move(method), std::move(params));
  if (!initialized) {
    co_await close_app_server(connection);
    co_return std::move(initialized).failure();
  }
  json::Value notification = json::Value::object({
      {"method", str("initialized")},
      {"params", json::Value::object({})},
  });
  auto sent = co_await write_app_server_message(connection, std::move(notification));
  if (!sent) {
    asio::co_spawn(executor, close_app_server(connection),
                   [](std::exception_ptr e) { log_unexpected_end("closing the Codex app-server failed", e); });
    co_return std::move(sent).failure();
  }
  co_return connection;
}

}  // namespace dz::history
