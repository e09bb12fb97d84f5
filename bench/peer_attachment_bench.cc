// A 12 MiB attachment from a phone: from its first chunk reaching an
// admitted peer session (in-memory transport, real stores, the real task
// bridge program) to attachment_ready, against its two parts measured alone
// in the same run: the store's own upload and commit of the same file
// (384 chunks, verification) and the bridge's staging of it (24 requests of
// 512 KiB, already encoded).
//
// Goal: the session's time at most 1.5x the sum of the two baselines. The
// three run one after another in each round (the session first in one
// round, last in the next), so all see the same machine; the table's ratio
// is the median over the rounds of the session's time over the baselines'.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "attachments/sha256.h"
#include "bench_goal.h"
#include "control/control_envelope.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_loop.h"
#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_peer/peer_wakeup.h"
#include "e2ee_sessions.h"
#include "peer_bench_transport.h"
#include "events/event_bus.h"
#include "platform/blocking_pool.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "secure_channel/base64url.h"
#include "storage/device_store.h"
#include "storage/task_store.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"
#include "test_support/test_support.h"
#include "wsl_bridge/bridge_client.h"

namespace {

using dz::bench::Bytes;
using Clock = std::chrono::steady_clock;
namespace cmd = dz::wsl_bridge::command;
namespace pl = dz::wsl_bridge::payload;

// Both chunk sizes divide the file exactly: 12,582,912 bytes are 384 chunks of 32,768 or 24 of
// 524,288. The slicing loops below rely on this, since each one takes a full chunk at every offset
// with no shorter tail. A size that is not a multiple would make the last slice read past the end
// of the content.
constexpr std::size_t kFileBytes = 12 * 1024 * 1024;
constexpr std::size_t kChunk = 32'768;
constexpr std::size_t kStageChunk = 524'288;

using dz::bench::BenchTransport;

// Reports success for every operation without doing anything, so the TaskManager can be built
// without a runtime that starts real processes or terminals.
class AgreeingRuntime final : public dz::TaskRuntime {
 public:
  dz::Task<dz::Result<void, dz::TaskError>> start_runtime_task(const dz::ManagedTask&) override {
    co_return dz::Result<void, dz::TaskError>{};
  }
  dz::Task<dz::Result<void, dz::TaskError>> stop_runtime_task(const dz::ManagedTask&) override {
    co_return dz::Result<void, dz::TaskError>{};
  }
  dz::Task<dz::Result<void, dz::TaskError>> open_runtime_terminal(const dz::ManagedTask&) override {
    co_return dz::Result<void, dz::TaskError>{};
  }
};

// Everything a round shares: stores, bridge, one running task, and the io_context they work on. No
// thread runs that context; it advances only while the caller pumps it, in run() or in the loops
// of through_session.
struct World {
  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "attach-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, which is why the template is a mutable
    // local string.
    dir = mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / "attachments");
    std::filesystem::create_directories(dir / "store-only");
    // Two store objects open the same database file, one for devices and one for tasks.
    auto devices = dz::SqliteDeviceStore::open(dir / "tavrin.db");
    auto tasks = dz::SqliteTaskStore::open(dir / "tavrin.db");
    if (!devices || !tasks) std::abort();
    // The bus has to exist before the registry and the manager, as both are built from
    // *state.events.
    state.events = std::make_shared<dz::EventBus>(512);
    state.peer_limits = std::make_shared<dz::PeerSessionLimits>(ioc.get_executor());
    state.devices = std::make_shared<dz::DeviceRegistry>(
        std::make_shared<dz::SqliteDeviceStore>(std::move(*devices)), *state.events);
    state.tasks = std::make_shared<dz::TaskManager>(
        std::make_shared<AgreeingRuntime>(), std::make_shared<dz::SqliteTaskStore>(std::move(*tasks)), *state.events);
    state.attachments = std::make_shared<dz::attachments::AttachmentStore>(dir / "attachments");
    dz::wsl_bridge::BridgeLaunchSpec spec =
        dz::wsl_bridge::direct_bridge_command((dz::test::bin_dir() / "tavrin-wsl-bridge").string());
    // The child's data and tmux directories are placed under dir, so the destructor's remove_all
    // covers them too.
    spec.envs = {{"XDG_DATA_HOME", (dir / "wsl").string()}, {"TMUX_TMPDIR", dir.string()}};
    // run() already works inside the constructor because ioc and its work guard are members,
    // initialized before this body starts.
    auto bridge = run(dz::wsl_bridge::connect_bridge_client(std::move(spec)));
    if (!bridge) std::abort();
    state.bridge = *bridge;

    dz::TaskSpec task_spec;
    task_spec.session = "codex-bench";
    task_spec.provider = dz::AgentProvider::Codex;
    task_spec.project_name = "bench";
    task_spec.working_directory = "/tmp";
    task = dz::new_managed_task(std::move(task_spec));
    task.status = dz::TaskStatus::Running;
    // The task goes straight into the store, already marked Running, instead of being started
    // through the manager. Uploads name it by its id.
    if (!run(state.tasks->store()->create_task(task))) std::abort();
  }
  ~World() {
    // The bridge is shut down first: the request needs ioc, which is still alive here, and the
    // child's files are in the directory removed next.
    run(dz::wsl_bridge::shutdown_bridge_client(state.bridge));
    std::filesystem::remove_all(dir);
  }

  // Pumps ioc on the calling thread until the task's handler has filled out. The handler holds a
  // reference to that local, which stays valid because the loop cannot end before the handler has
  // run. Other coroutines on ioc, such as a peer loop, advance meanwhile.
  template <class T>
  T run(dz::Task<T> t) {
    std::optional<T> out;
    boost::asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    while (!out) ioc.run_one();
    return std::move(*out);
  }
  void run(dz::Task<void> t) {
    bool done = false;
    boost::asio::co_spawn(ioc, std::move(t), [&](std::exception_ptr) { done = true; });
    while (!done) ioc.run_one();
  }

  dz::DeviceRecord allow(const dz::PairedPeer& peer) { return run(dz::bench::allow_device(*state.devices, peer)); }

  std::filesystem::path dir;
  boost::asio::io_context ioc;
  // Keeps ioc from running out of work. Without it, run_one() would return at once when nothing is
  // queued and leave the context stopped, and the waiting loops would spin instead of blocking
  // until the next completion.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  dz::AppState state;
  dz::ManagedTask task;
};

// Repeats the alphabet and puts a newline at offsets 99, 199 and so on, giving lines of 100 bytes.
// Offset 26 is 'a' again, and offset 99, which would be 'v' (99 % 26 = 21), becomes the first
// newline.
std::string content_of() {
  std::string s(kFileBytes, 'a');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  for (std::size_t i = 99; i < s.size(); i += 100) s[i] = '\n';
  return s;
}

// A view, not a copy: the pointer is good only while s lives unchanged.
const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// One phone session: begin (untimed), then every chunk and the commit
// (timed, chunk frames sealed beforehand) until attachment_ready.
// Time from the first chunk to the last progress, over all rounds.
double upload_seconds = 0;

// Plays the phone against a real peer loop on the same thread. Returns the seconds from the first
// chunk pushed to the end of the reply loop, or 0 when the upload was refused.
double through_session(World& world, const std::string& content, const std::string& digest,
                       benchmark::State& state) {
  dz::bench::ConnectedSessions pair = dz::bench::connect_sessions();
  dz::DeviceRecord record = world.allow(pair.phone_peer);
  BenchTransport transport;
  // The desktop half moves into the peer loop, while the phone half stays in pair for sealing
  // requests and opening replies.
  dz::AdmittedPeer admitted{&world.state, std::move(pair.desktop), pair.phone_peer, record, "-",
                            world.state.events->subscribe_events()};
  bool ended = false;
  boost::asio::co_spawn(world.ioc, dz::run_peer_loop(transport, std::move(admitted)),
                        [&](std::exception_ptr, dz::Result<void, dz::PeerSessionError>) { ended = true; });
  // Pumps ioc until the peer loop has sent something, then opens the oldest frame. Gives nullopt
  // when the frame cannot be opened.
  auto receive = [&]() -> std::optional<dz::control::ControlEnvelope> {
    while (transport.sent.empty()) world.ioc.run_one();
    auto m = dz::open_control_envelope(pair.phone, transport.sent.front());
    transport.sent.pop_front();
    if (!m) return std::nullopt;
    return std::move(*m);
  };
  auto seal = [&](dz::control::ControlMessage body) {
    dz::control::ControlEnvelope e = dz::control::new_control_envelope(std::move(body));
    return *dz::seal_control_envelope(pair.phone, e);
  };

  transport.push(seal(dz::control::BeginAttachment{world.task.id, "report.txt", content.size(), digest}));
  auto ready = receive();
  // Points into ready, so ready must outlive every use of upload below.
  const auto* upload = ready ? std::get_if<dz::control::AttachmentUploadReady>(&ready->body) : nullptr;
  double seconds = 0;
  if (upload == nullptr) {
    state.SkipWithError("no upload");
  } else {
    // Frames can be sealed only now, since each carries the upload id just received. Doing it
    // before t0 keeps the phone's encoding and sealing out of the session's time. They are pushed
    // in the order they were sealed.
    std::vector<Bytes> frames;
    std::uint16_t index = 0;
    for (std::size_t at = 0; at < content.size(); at += kChunk, ++index) {
      frames.push_back(seal(dz::control::AttachmentChunk{upload->upload_id, index,
                                                         dz::base64url_encode({bytes_of(content) + at, kChunk})}));
    }
    frames.push_back(seal(dz::control::CommitAttachment{upload->upload_id}));
    const auto t0 = Clock::now();
    // Starts at t0 so that a round without any progress message adds zero to upload_seconds.
    auto last_progress = t0;
    // All 385 frames (384 chunks and the commit) are queued before ioc is pumped again, so the
    // session never waits for the phone to produce one.
    for (Bytes& f : frames) transport.push(std::move(f));
    for (;;) {
      auto m = receive();
      if (!m) break;
      if (std::holds_alternative<dz::control::AttachmentProgress>(m->body)) last_progress = Clock::now();
      if (std::holds_alternative<dz::control::AttachmentReady>(m->body)) break;
      if (std::holds_alternative<dz::control::Error>(m->body)) {
        state.SkipWithError(std::get<dz::control::Error>(m->body).code.c_str());
        break;
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Splits off the upload part; what remains of seconds is the time from the last progress to
    // attachment_ready.
    upload_seconds += std::chrono::duration<double>(last_progress - t0).count();
  }
  // Ends the phone's input on both paths, refused upload included. The function then has to wait
  // for the peer loop, because its completion handler writes to the local ended.
  transport.push(std::nullopt);
  while (!ended) world.ioc.run_one();
  return seconds;
}

// The store alone: the same chunks written and the upload verified and
// committed, as the session does it.
double store_only(World& world, const std::string& content, const std::string& digest, int round) {
  dz::attachments::AttachmentStore store(world.dir / "store-only");
  const auto t0 = Clock::now();
  // The coroutine reads its captures through the lambda object, a temporary that lives until the
  // end of this full statement. That is enough because run() returns only when the coroutine is
  // done; keeping the task for later would leave it with dangling captures.
  world.run([&]() -> dz::Task<void> {
    const std::string scope = "phone:" + std::to_string(round);
    auto up = co_await store.begin_attachment_upload(scope, world.task.id, "report.txt", content.size(), digest);
    if (!up) std::abort();
    std::uint16_t index = 0;
    for (std::size_t at = 0; at < content.size(); at += kChunk, ++index) {
      std::vector<std::uint8_t> chunk(bytes_of(content) + at, bytes_of(content) + at + kChunk);
      auto p = co_await store.write_attachment_chunk(scope, up->upload_id, index, std::move(chunk));
      if (!p) std::abort();
    }
    auto upload = co_await store.take_pending_upload(up->upload_id);
    // The shared_ptr keeps the commit closure copyable whatever PendingUpload allows. The closure
    // moves the upload out, so it may run only once.
    auto pending = std::make_shared<dz::attachments::PendingUpload>(std::move(*upload));
    auto folder = world.dir / "store-only";
    auto commit = [pending, folder]() {
      auto done = dz::attachments::commit_staged_attachment(std::move(*pending), folder);
      if (!done) std::abort();
      // Dropping the record deletes the file, as staging does afterwards.
    };
    auto committed = co_await dz::run_blocking(std::move(commit));
    if (!committed) std::abort();
  }());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The bridge alone: begin, the 24 encoded chunks, commit, each awaited.
double staging_only(World& world, const std::vector<std::string>& payloads, const std::string& digest) {
  const std::string id = dz::new_uuid_v4_string();
  const auto t0 = Clock::now();
  world.run([&]() -> dz::Task<void> {
    dz::wsl_bridge::BridgeCommand begin = cmd::BeginAttachmentStage{id, "attachment-" + id + ".txt", kFileBytes, digest};
    auto r = co_await dz::wsl_bridge::send_bridge_request(world.state.bridge, std::move(begin));
    if (!r) std::abort();
    std::uint16_t index = 0;
    for (const std::string& p : payloads) {
      dz::wsl_bridge::BridgeCommand write = cmd::WriteAttachmentStage{id, index++, p};
      auto w = co_await dz::wsl_bridge::send_bridge_request(world.state.bridge, std::move(write));
      if (!w) std::abort();
    }
    dz::wsl_bridge::BridgeCommand commit = cmd::CommitAttachmentStage{id};
    auto c = co_await dz::wsl_bridge::send_bridge_request(world.state.bridge, std::move(commit));
    // A reply that arrives but is of another kind than AttachmentStored also counts as failure.
    if (!c || !std::holds_alternative<pl::AttachmentStored>(*c)) std::abort();
  }());
  // The clock is read before the abort below, which keeps that request out of the staging time.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  world.run([&]() -> dz::Task<void> {
    dz::wsl_bridge::BridgeCommand abort = cmd::AbortAttachmentStage{id};
    (void)co_await dz::wsl_bridge::send_bridge_request(world.state.bridge, std::move(abort));
  }());
  return seconds;
}

void BM_TwelveMiBAttachment(benchmark::State& state) {
  World world;
  const std::string content = content_of();
  const std::string digest = dz::attachments::sha256_hex({bytes_of(content), content.size()});
  std::vector<std::string> payloads;
  for (std::size_t at = 0; at < content.size(); at += kStageChunk) {
    payloads.push_back(dz::base64url_encode({bytes_of(content) + at, kStageChunk}));
  }
  double session_s = 0, store_s = 0, staging_s = 0;
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    // Alternated, so that all three see the same machine load, and the
    // session first in one round and last in the next: a store's fsync
    // costs what the disk's last writes left it, so a fixed order would
    // favour one side. The goal is the median of the rounds' ratios.
    const bool session_first = round % 2 == 0;
    // Round 0 runs session, store, staging; round 1 runs store, staging, session. The increment of
    // round inside the store_only call does not disturb this, as session_first is already fixed.
    double session = 0;
    if (session_first) session = through_session(world, content, digest, state);
    const double store = store_only(world, content, digest, round++);
    const double staging = staging_only(world, payloads, digest);
    if (!session_first) session = through_session(world, content, digest, state);
    session_s += session;
    store_s += store;
    staging_s += staging;
    // Each ratio uses times of one round only. A session of 300 ms beside 120 ms of store and 130
    // ms of staging would give 1.2, within the goal of 1.5.
    ratios.push_back(session / (store + staging));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["session_ms"] = session_s / n * 1e3;
  state.counters["session_upload_ms"] = upload_seconds / n * 1e3;
  state.counters["store_ms"] = store_s / n * 1e3;
  state.counters["staging_ms"] = staging_s / n * 1e3;
  // With nine rounds the index is 9 / 2 = 4, the fifth of the sorted ratios and so the exact
  // median.
  std::sort(ratios.begin(), ratios.end());
  dz::bench::report_goal(state, "12 MiB attachment through a peer session vs store + bridge staging alone",
                         ratios[ratios.size() / 2], 1.5, dz::bench::Goal::at_most);
}
// The benchmark's own time column covers a whole iteration, all three runs with their untimed
// setup. The separate figures are in the counters.
BENCHMARK(BM_TwelveMiBAttachment)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
