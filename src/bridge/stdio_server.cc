#include "bridge/stdio_server.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/request_reader.h"
#include "bridge/worker_pool.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::bridge {
namespace {

using wsl_bridge::BridgeResponse;

// A thread left idle this long ends: long enough to carry a burst of
// requests and the live pumps' steady polling, short enough that a quiet
// bridge holds no threads.
constexpr std::chrono::milliseconds kWorkerIdleExit{10000};

void log_line(const std::string& text) {
  std::string line = "tavrin-wsl-bridge: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  void send(const std::string& id, Result<wsl_bridge::BridgePayload, BridgeFault> result) {
    BridgeResponse r{std::string(wsl_bridge::kBridgeProtocol), id, result.ok(), std::nullopt, std::nullopt};
    if (result) r.payload = std::move(*result);
    else r.error = result.error().to_failure();
    std::string line;
    wsl_bridge::write_bridge_response_json(r, line);
    if (line.size() > wsl_bridge::kBridgeMaxLineBytes) {
      r.ok = false;
      r.payload.reset();
      r.error = fault(Errc::ReplyTooLarge).to_failure();
      line.clear();
      wsl_bridge::write_bridge_response_json(r, line);
    }
    line += '\n';
    std::lock_guard lock(mu_);
    if (broken_) return;
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  bool broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

// Ticket lines per session: a command that types into a session takes a
// ticket when its line is read and runs when its number comes up.
class Lanes {
 public:
  std::uint64_t take(const std::string& lane) {
    std::lock_guard lock(mu_);
    return lanes_[lane].next++;
  }
  void wait_turn(const std::string& lane, std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lanes_[lane].serving == ticket; });
  }
  void done(const std::string& lane) {
    std::lock_guard lock(mu_);
    Lane& l = lanes_[lane];
    ++l.serving;
    if (l.serving == l.next) lanes_.erase(lane);
    cv_.notify_all();
  }

 private:
  struct Lane {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Lane> lanes_;
};

struct Server {
  BridgeEngine& engine;
  ReplyWriter writer;
  const ServerOptions& options;
  Lanes lanes;
  std::mutex mu;
  std::condition_variable idle;
  std::size_t in_flight = 0;
  // Last, so it goes first: its threads end while what their jobs use is
  // still there.
  WorkerPool workers{kWorkerIdleExit};

  Result<wsl_bridge::BridgePayload, BridgeFault> run_command(const wsl_bridge::BridgeCommand& command) {
    try {
      return engine.handle(command);
    } catch (const std::exception& e) {
      // The engine reports its failures as values; this is the last line
      // against the standard library's own (bad_alloc and kin).
      return fail(fault(Errc::Internal, e.what()));
    }
  }

  void dispatch(std::string_view line) {
    ReadRequest read = read_request_line(line);
    if (auto* ignored = std::get_if<IgnoreRequest>(&read)) {
      log_line(ignored->why);
      return;
    }
    if (auto* refused = std::get_if<RefuseRequest>(&read)) {
      writer.send(refused->id, fail(std::move(refused->fault)));
      return;
    }
    wsl_bridge::BridgeRequest& request = std::get<RunRequest>(read).request;
    if (BridgeEngine::answers_at_once(request.command)) {
      // Nothing to wait for: handing it to another thread would cost more
      // than answering it (a wake-up, often on another processor).
      writer.send(request.id, run_command(request.command));
      return;
    }
    {
      std::lock_guard lock(mu);
      if (in_flight >= options.max_in_flight) {
        writer.send(request.id, fail(fault(Errc::Busy)));
        return;
      }
      ++in_flight;
    }
    std::optional<std::string> lane = BridgeEngine::input_lane(request.command);
    std::uint64_t ticket = lane ? lanes.take(*lane) : 0;
    // Kept apart: the request itself has moved into the job by the time a
    // refused job is answered.
    const std::string id = request.id;
    const bool started = workers.run([this, req = std::move(request), lane, ticket]() mutable {
      if (lane) lanes.wait_turn(*lane, ticket);
      Result<wsl_bridge::BridgePayload, BridgeFault> result = run_command(req.command);
      if (lane) lanes.done(*lane);
      writer.send(req.id, std::move(result));
      std::lock_guard lock(mu);
      --in_flight;
      idle.notify_all();
    });
    if (!started) {
      // No thread to run it: refuse it, and keep the lane moving.
      if (lane) {
        lanes.wait_turn(*lane, ticket);
        lanes.done(*lane);
      }
      {
        std::lock_guard lock(mu);
        --in_flight;
      }
      writer.send(id, fail(fault(Errc::Busy, "no thread could be started for the request")));
    }
  }

  void drain() {
    std::unique_lock lock(mu);
    // Every handler is bounded (tmux calls time out, waits are capped), so
    // this ends; the bound is a last resort against a wedged child.
    if (!idle.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight == 0; })) {
      log_line("requests still running at exit; leaving them");
      std::fflush(nullptr);
      ::_exit(0);
    }
  }
};

}  // namespace

int serve_stdio(BridgeEngine& engine, int in_fd, int out_fd, const ServerOptions& options) {
  Server server{engine, ReplyWriter(out_fd), options};
  RequestLines lines([&server](std::string_view line) { server.dispatch(line); },
                     [] { log_line("ignored a request line over the line limit"); });
  char chunk[65536];
  for (;;) {
    if (options.stop_fd >= 0) {
      pollfd watched[2] = {{in_fd, POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) break;
    }
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (server.writer.broken()) break;
  }
  engine.shutdown();
  server.drain();
  return 0;
}

}  // namespace dz::bridge
