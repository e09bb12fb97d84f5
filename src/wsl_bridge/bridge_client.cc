#include "wsl_bridge/bridge_client.h"

#include "control/unicode_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async_mutex.h"
#include "platform/deadline.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/use_tuple.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::wsl_bridge {

namespace asio = boost::asio;

namespace {

// A one-shot reply slot: the reader sends at most one reply into it; closing
// it (shutdown, reader stopped, id replaced) completes the waiting request
// with Closed.
using ReplySlot = asio::experimental::concurrent_channel<void(boost::system::error_code, BridgeResponse)>;

// Request id -> slot of the request waiting for that reply. The mutex is
// held only for one insert, removal or clear, never across a wait; slots
// are completed after it has been released.
struct PendingReplies {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> slots;
};

// Removes its request's entry however the request ends, abandonment
// included, so the map never holds a request that no longer waits.
class PendingReplyGuard {
 public:
  PendingReplyGuard(std::shared_ptr<PendingReplies> pending, std::string id, std::shared_ptr<ReplySlot> slot)
      : pending_(std::move(pending)), id_(std::move(id)), slot_(std::move(slot)) {}
  PendingReplyGuard(const PendingReplyGuard&) = delete;
  PendingReplyGuard& operator=(const PendingReplyGuard&) = delete;
  ~PendingReplyGuard() {
    std::lock_guard lock(pending_->mu);
    auto it = pending_->slots.find(id_);
    // A later registration under the same id owns the entry now.
    if (it != pending_->slots.end() && it->second == slot_) pending_->slots.erase(it);
  }

 private:
  std::shared_ptr<PendingReplies> pending_;
  std::string id_;
  std::shared_ptr<ReplySlot> slot_;
};

PendingReplyGuard register_pending_reply(const std::shared_ptr<PendingReplies>& pending, const std::string& id,
                                         std::shared_ptr<ReplySlot> slot) {
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(pending->mu);
    auto& entry = pending->slots[id];
    replaced = std::exchange(entry, slot);
  }
  if (replaced) replaced->close();
  return PendingReplyGuard(pending, id, std::move(slot));
}

std::shared_ptr<ReplySlot> take_pending_reply(PendingReplies& pending, const std::string& id) {
  std::lock_guard lock(pending.mu);
  auto it = pending.slots.find(id);
  if (it == pending.slots.end()) return nullptr;
  std::shared_ptr<ReplySlot> slot = std::move(it->second);
  pending.slots.erase(it);
  return slot;
}

void clear_pending_replies(PendingReplies& pending) {
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> dropped;
  {
    std::lock_guard lock(pending.mu);
    dropped.swap(pending.slots);
  }
  for (auto& [id, slot] : dropped) slot->close();
}

}  // namespace

// Members in the order they are dropped last to first: the pending map
// (waiting requests see Closed once nothing can answer them), the child
// (killed and reaped), then the writer (standard input closed).
class BridgeClient {
 public:
  BridgeClient(PipeWriter writer, ChildProcess child, std::chrono::nanoseconds request_timeout)
      : writer(std::move(writer)), child(std::move(child)), request_timeout(request_timeout) {}

  // Held only to write one whole line; requests take it first come first
  // served and release it before waiting for their reply.
  AsyncMutex writer_lock;
  PipeWriter writer;
  // Held by shutdown while it kills and waits for the process.
  AsyncMutex child_lock;
  std::optional<ChildProcess> child;
  std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
  std::chrono::nanoseconds request_timeout;
};

namespace {

void warn(std::string_view message) { log::warn(log::kBridgeClient, message); }

// The reader owns the bridge's standard output and only a weak handle to the
// client, so it never keeps the client, or the process, alive.
Task<void> run_bridge_reader(PipeReader out, std::weak_ptr<BridgeClient> weak_client) {
  for (;;) {
    LineRead read;
    try {
      read = co_await out.read_line(kBridgeMaxLineBytes);
    } catch (const std::exception& e) {
      read = LineRead{LineRead::Status::Failed, e.what()};
    }
    if (read.status == LineRead::Status::End) break;
    if (read.status != LineRead::Status::Line) {
      warn("task bridge emitted an invalid or oversized response");
      break;
    }
    auto response = read_bridge_reply_line(read.text);
    if (!response) {
      warn(response.error() == BridgeLineFault::InvalidText ? "task bridge emitted an invalid or oversized response"
                                                             : "task bridge emitted non-protocol output on stdout");
      break;
    }
    std::shared_ptr<ReplySlot> slot;
    {
      std::shared_ptr<BridgeClient> client = weak_client.lock();
      if (!client) co_return;
      slot = take_pending_reply(*client->pending, response->id);
    }
    // No slot: the request timed out or was abandoned, or the id was never
    // ours. A full or closed slot means its request has gone; drop the reply.
    if (slot) slot->try_send(boost::system::error_code{}, std::move(*response));
  }
  if (std::shared_ptr<BridgeClient> client = weak_client.lock()) clear_pending_replies(*client->pending);
}

}  // namespace

Result<BridgeResponse, BridgeLineFault> read_bridge_reply_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return fail(BridgeLineFault::InvalidText);
  auto response = read_bridge_response(line);
  if (!response) return fail(BridgeLineFault::NotProtocol);
  return std::move(*response);
}

namespace {

Result<BridgePayload, BridgeError> check_reply(const std::string& request_id, BridgeResponse response) {
  if (response.protocol != kBridgeProtocol || response.id != request_id) {
    return fail(BridgeError::invalid_response());
  }
  if (response.ok) {
    if (!response.payload) return fail(BridgeError::invalid_response());
    return std::move(*response.payload);
  }
  BridgeFailure failure = response.error ? std::move(*response.error)
                                         : new_bridge_failure("bridge_rejected", "bridge rejected the request", false);
  return fail(BridgeError::rejected(failure.code + ": " + failure.message));
}

Task<Result<BridgePayload, BridgeError>> exchange(BridgeClient& client, BridgeCommand command) {
  BridgeRequest request = new_bridge_request(std::move(command));
  std::string line;
  line.reserve(128);
  write_bridge_request_json(request, line);
  if (line.size() > kBridgeMaxLineBytes) co_return fail(BridgeError::invalid_configuration());

  Executor ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ReplySlot>(ex, 1);
  PendingReplyGuard guard = register_pending_reply(client.pending, request.id, slot);
  {
    AsyncMutexGuard writing = co_await client.writer_lock.lock();
    auto written = co_await client.writer.write_line(line);
    if (!written) co_return fail(BridgeError::closed());
  }

  // The time-out starts only now: waiting for the writer and writing are
  // not timed. A reply that comes after it finds the slot gone with the
  // guard and is dropped.
  Task<std::tuple<boost::system::error_code, BridgeResponse>> reply = slot->async_receive(use_tuple);
  auto got = co_await with_timeout(std::move(reply), client.request_timeout);
  if (!got) co_return fail(BridgeError::timeout());
  auto [ec, response] = std::move(*got);
  // Closed slot (reader stopped, shutdown) or a caller that gave up.
  if (ec) co_return fail(BridgeError::closed());
  co_return check_reply(request.id, std::move(response));
}

}  // namespace

Task<Result<BridgePayload, BridgeError>> send_bridge_request(std::shared_ptr<BridgeClient> client,
                                                             BridgeCommand command) {
  // The only exception expected here is Asio's "operation aborted" for a
  // caller that abandoned the request; nobody reads the result then.
  try {
    auto reply = co_await exchange(*client, std::move(command));
    co_return reply;
  } catch (const std::exception&) {
  }
  co_return fail(BridgeError::closed());
}

Task<void> shutdown_bridge_client(std::shared_ptr<BridgeClient> client) {
  try {
    AsyncMutexGuard holding = co_await client->child_lock.lock();
    std::optional<ChildProcess> child = std::exchange(client->child, std::nullopt);
    if (child && !child->try_wait()) {
      // Killed at once, the bridge would leave its runtime folder behind:
      // ask it to end first. The end of its input is the protocol's own
      // request; a request being written holds the pipe, and the signal
      // asks as well.
      if (AsyncMutexGuard writing = client->writer_lock.try_lock(); writing.owns_lock()) client->writer.close();
      child->terminate();
      std::optional<ExitStatus> ended = co_await child->wait_for(kBridgeExitGrace);
      if (!ended) {
        child->kill();
        // The outcome does not matter; a child still running after the
        // wait is killed and reaped again when its handle goes.
        co_await child->wait_for(kBridgeShutdownWait);
      }
    }
  } catch (const std::exception&) {
    // Shutting down never fails; the pending requests are cleared below.
  }
  clear_pending_replies(*client->pending);
}

std::size_t pending_bridge_requests(const BridgeClient& client) {
  std::lock_guard lock(client.pending->mu);
  return client.pending->slots.size();
}

Task<Result<std::shared_ptr<BridgeClient>, BridgeError>> connect_bridge_client(BridgeLaunchSpec spec) {
  if (spec.program.empty() || spec.request_timeout <= std::chrono::nanoseconds::zero()) {
    co_return fail(BridgeError::invalid_configuration());
  }
  // A wsl.exe command line runs its --exec tail on this host.
  auto host = host_command_line(std::move(spec.program), std::move(spec.args));
  if (!host) co_return fail(BridgeError::spawn());
  Executor ex = co_await asio::this_coro::executor;
  ProcessOptions options;
  options.program = std::move(host->program);
  options.args = std::move(host->args);
  options.env = std::move(spec.envs);
  options.stdin_mode = StdioMode::Pipe;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Inherit;  // the bridge's diagnostics join the daemon's
  auto child = ChildProcess::spawn(ex, options);
  // The operating system's reason is not reported further.
  if (!child) co_return fail(BridgeError::spawn());
  std::optional<PipeWriter> in = child->take_stdin();
  std::optional<PipeReader> out = child->take_stdout();
  if (!in || !out) co_return fail(BridgeError::spawn());

  auto client = std::make_shared<BridgeClient>(std::move(*in), std::move(*child), spec.request_timeout);
  asio::co_spawn(ex, run_bridge_reader(std::move(*out), client), [](std::exception_ptr e) {
    // The reader turns every failure into its warnings; this is a last guard.
    if (e) log::error(log::kBridgeClient, "task bridge reader ended with an exception");
  });

  // On a failed check the client is dropped on return, which kills the
  // bridge; a wrong reply kind shuts it down explicitly first.
  BridgeCommand ping = command::Ping{};
  auto pong = co_await send_bridge_request(client, std::move(ping));
  if (!pong) co_return std::move(pong).failure();
  if (!std::holds_alternative<payload::Pong>(*pong)) {
    co_await shutdown_bridge_client(client);
    co_return fail(BridgeError::invalid_response());
  }
  BridgeCommand ask = command::Capabilities{};
  auto capabilities = co_await send_bridge_request(client, std::move(ask));
  if (!capabilities) co_return std::move(capabilities).failure();
  if (!std::holds_alternative<payload::Capabilities>(*capabilities)) {
    co_await shutdown_bridge_client(client);
    co_return fail(BridgeError::invalid_response());
  }
  co_return client;
}

}  // namespace dz::wsl_bridge
