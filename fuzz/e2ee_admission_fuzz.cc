// A peer session as the local endpoint sees it, under hostile input: the
// whole session (handshake, admission against real stores, then the loop)
// over an in-memory transport that plays the phone. The first byte picks
// the entry:
//   0  every frame as received: 2-byte big-endian length, then the bytes
//   1  a genuine message 1, then message 3 as received
//   2  a genuine handshake whose client hello plaintext is the input; 43
//      'A's in it stand for a ticket the desktop really issued
//   3  a genuine ticket pairing whose device the desktop's owner approves at
//      once, then the input's frames (length-prefixed as in 0) as envelope
//      plaintexts sealed by the phone: the requests of an approved phone.
//      "@TASK@" in a frame stands for the id of the task started last;
//      upload and attachment ids are "00000000-0000-4000-8000-00000000000N"
//      for the input's N-th upload (N from 1). Two kinds of frame are not
//      sent but set up what answers the desktop:
//        "@CODEX <method>\n<json>": the Codex app-server answers <method>
//          (e.g. thread/list, thread/read) with <json> as its result;
//        "@PROCESSES\n<lines>": the bridge lists these processes under
//          any task, one a line ("command<TAB>args").
// Every input gets fresh stores in a fresh folder (no device, task,
// credential or upload of an earlier input) and, under libFuzzer, a world
// of its own: its own io_context (nothing left running by an earlier
// input) and holding test bridge (tests/e2ee_peer/holding_bridge.cc:
// answers like a healthy bridge, stages attachments and prompts, no tmux).
// The standalone replay shares one world among its inputs (see below). Its
// Codex history service starts the fake app-server
// (tests/history/fake_codex.cc) as the daemon starts Codex, and the input's
// end closes it. What inputs share besides is only the pairing context
// (its tickets cleared after each) and the fake app-server's home. The phone hands over each frame only once the session
// has settled: the world runs its io_context by hand and lets the phone go
// on only when no handler is ready and no blocking job, bridge request or
// session operation is under way. Nothing
// there depends on time, so what the desktop does with an input depends on
// the input alone, however busy the machine; DZ_FUZZ_DIGEST=1 prints a
// digest of each input and of what the phone was sent, to compare replays.
// Any outcome is fine except a crash, a sanitizer report, a session that
// does not end once the phone has nothing more to say, or a desktop frame
// the phone cannot open.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments/attachment_store.h"
#include "control/control_envelope.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_session.h"
#include "e2ee_peer/peer_session_limits.h"
#include "events/event_bus.h"
#include "history/app_server_connection.h"
#include "history/codex_history_service.h"
#include "live/live_hub.h"
#include "platform/blocking_pool.h"
#include "platform/byte_view.h"
#include "platform/use_tuple.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/e2ee_session.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/control_runtime.h"
#include "wsl_bridge/runtime/wsl_task_runtime.h"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Frame = dz::Result<std::optional<Bytes>, dz::PeerTransportError>;

void check(bool ok) {
  if (!ok) std::abort();
}

dz::StaticKeypair fixed_key(std::uint8_t seed) {
  dz::SecretBytes raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed * 29 + i * 11);
  auto k = dz::derive_static_keypair(std::move(raw));
  check(k.ok());
  return *k;
}

// FNV-1a, 64 bits: a digest to compare replays by, nothing more.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

// The phone's side: before each frame the phone waits for `before` (the
// session settling, the owner's approval), then next() gives the frame it
// sends, or nullopt when it hangs up.
class ScriptedTransport final : public dz::PeerTransport {
 public:
  std::function<dz::Task<void>()> before;
  std::function<std::optional<Bytes>(ScriptedTransport&)> next;
  std::vector<Bytes> sent;

  dz::Task<dz::Result<void, dz::PeerTransportError>> send_frame(Bytes bytes) override {
    sent.push_back(std::move(bytes));
    co_return dz::Result<void, dz::PeerTransportError>{};
  }
  dz::Task<dz::Result<void, dz::PeerTransportError>> close() override {
    co_return dz::Result<void, dz::PeerTransportError>{};
  }
  dz::Task<Frame> next_frame() override {
    // The session cancels its reader when it ends, maybe while the phone
    // waits in `before`: as the real transports do, the read then ends
    // without throwing (the session waits for its reader to return).
    co_await asio::this_coro::throw_if_cancelled(false);
    if (before) co_await before();
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return Frame(std::optional<Bytes>());
    co_return Frame(next(*this));
  }
};

struct Stores;

// What every input shares, made once per process: a folder in /dev/shm
// (the fake app-server's home), and the pairing context with a fixed
// desktop key, whose tickets every input clears. Nothing here runs.
struct Shared {
  Shared() {
    char pattern[] = "/tmp/dz-admission-fuzz-XXXXXX";
    const char* shm = "/dev/shm/dz-admission-fuzz-XXXXXX";
    std::string templ = std::filesystem::is_directory("/dev/shm") ? shm : pattern;
    check(::mkdtemp(templ.data()) != nullptr);
    dir = templ;
    // The history service starts `codex app-server` through a login shell,
    // which finds the fake one first on PATH; its answers live in
    // $HOME/fake.
    ::setenv("HOME", dir.c_str(), 1);
    std::filesystem::create_directories(dir / ".local/bin");
    std::filesystem::create_symlink(DZ_FUZZ_FAKE_CODEX, dir / ".local/bin/codex");
    dz::E2eeContext::Parts parts{fixed_key(3), nullptr, "local_00000000-0000-4000-8000-000000000000",
                                 dz::local_session_url_for("127.0.0.1:8790"), nullptr};
    e2ee = std::make_shared<dz::E2eeContext>(std::move(parts));
  }
  ~Shared() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  std::shared_ptr<dz::E2eeContext> e2ee;
  dz::StaticKeypair phone = fixed_key(1);
  dz::StaticKeypair phone_ephemeral = fixed_key(2);
};

Shared& shared() {
  static Shared s;
  return s;
}

// One input's loop: its own io_context and holding bridge. A session
// leaves timers behind it (the summary of unadmitted ends, a send's
// deadline) that would otherwise fire, and free what they hold, during a
// later input: with one context per input they go with it, every input
// starts from the same state and ends having freed what it made, and
// libFuzzer's leak check stays on.
struct World {
  explicit World(const Shared& s)
      : dir(s.dir), e2ee(s.e2ee), phone(s.phone), phone_ephemeral(s.phone_ephemeral) {
    desktop_public = e2ee->identity()->public_key();
    auto spec = dz::wsl_bridge::direct_bridge_command(DZ_FUZZ_HOLDING_BRIDGE);
    spec.args.clear();
    spec.envs = {{"SCROLLBACK_TEXT", "$ codex\n\u4e2d\u6587 scrollback\n"},
                 {"ANSWER_managed_process_tree", "list"},
                 {"PROCESS_TREE", (dir / "processes").string()}};
    auto client = run(dz::wsl_bridge::connect_bridge_client(std::move(spec)));
    if (!client) {
      std::fprintf(stderr, "fuzz: the holding bridge did not start: %s\n", client.error().display().c_str());
      std::abort();
    }
    bridge = std::move(*client);
  }
  ~World() { run(dz::wsl_bridge::shutdown_bridge_client(bridge)); }

  // Runs `task` to its end on the fuzzer's one thread. With `stores`, the
  // input's session runs: the phone's waits for the session to settle are
  // answered here (see settle_phone).
  template <class T>
  T run(dz::Task<T> task, const Stores* stores = nullptr) {
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      check(!e);
      out.emplace(std::move(value));
      done = true;
    });
    drive(stores, done, false);
    return std::move(*out);
  }
  void run(dz::Task<void> task, const Stores* stores = nullptr) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      check(!e);
      done = true;
    });
    drive(stores, done, false);
  }
  // Runs what an ended session left behind (a commit or a prompt's
  // withdrawal) until nothing is under way.
  void settle(const Stores& stores) {
    const bool never = false;
    drive(&stores, never, true);
  }

  // The phone's wait before a frame: until the world finds nothing under
  // way. The gate is an event, never a time: only the world opens it (or
  // the session, cancelling its reader).
  dz::Task<void> settle_phone() {
    phone_waiting = true;
    gate.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await gate.async_wait(dz::use_tuple);
    (void)ec;
    phone_waiting = false;
  }

  // Whether nothing that the phone does not drive is under way: no job on
  // the blocking pool for this context, no bridge request, no operation of
  // the input's session. Read before the context's queue is looked at: a
  // job posts its completion before it counts itself out, the bridge's
  // reader takes a request out of the count as it hands on the reply, and
  // an operation's end is counted in its completion, which wakes the loop.
  bool nothing_under_way(const Stores* stores);

  // Runs the context on this thread until `finished` (or, with
  // `until_settled`, until nothing is under way and the phone does not
  // wait). When no handler is ready and nothing is under way, the phone
  // waiting before a frame is let go; otherwise the thread sleeps until the
  // next completion (a job's, the bridge's reply, a timer's).
  void drive(const Stores* stores, const bool& finished, bool until_settled) {
    io.restart();
    for (;;) {
      if (finished) return;
      const bool quiet = nothing_under_way(stores);
      if (io.poll() > 0) continue;
      if (quiet && phone_waiting) {
        phone_waiting = false;
        gate.cancel();
        continue;
      }
      if (quiet && until_settled) return;
      // Nothing can happen any more: the input hangs.
      check(io.run_one() > 0);
    }
  }

  std::filesystem::path dir;
  std::uint64_t inputs = 0;
  asio::io_context io;
  std::shared_ptr<dz::E2eeContext> e2ee;
  dz::StaticKeypair phone;
  dz::StaticKeypair phone_ephemeral;
  std::shared_ptr<dz::wsl_bridge::BridgeClient> bridge;
  std::array<std::uint8_t, dz::kX25519KeyLen> desktop_public{};
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
  bool phone_waiting = false;
};

// One input's daemon state: real stores in a folder of their own, the bus,
// registry, a task manager and launcher over the bridge, the terminal
// control, the live hub, the Codex history service, an attachment store
// whose upload ids count from 1.
// Dropped with its folder after the input.
struct Stores {
  explicit Stores(World& w) : dir(w.dir / ("input-" + std::to_string(++w.inputs))) {
    std::filesystem::create_directories(dir / "attachments");
    const auto db = dir / "tavrin.db";
    auto devices = dz::SqliteDeviceStore::open(db);
    auto tasks = dz::SqliteTaskStore::open(db);
    auto resume = dz::SqliteResumeCredentialStore::open(db);
    check(devices.ok() && tasks.ok() && resume.ok());
    state.events = std::make_shared<dz::EventBus>(512);
    state.devices = std::make_shared<dz::DeviceRegistry>(std::make_shared<dz::SqliteDeviceStore>(std::move(*devices)),
                                                         *state.events);
    state.tasks = std::make_shared<dz::TaskManager>(
        std::make_shared<dz::wsl_bridge::WslTaskRuntime>(w.bridge, nullptr),
        std::make_shared<dz::SqliteTaskStore>(std::move(*tasks)), *state.events);
    state.live = std::make_shared<dz::live::LiveHub>();
    state.launcher = std::make_shared<dz::TaskLauncher>(*state.tasks, dz::CodexPermissionMode::Inherit, w.bridge);
    state.terminal = std::make_shared<dz::wsl_bridge::ControlRuntime>(w.bridge);
    state.resume_credentials = std::make_shared<dz::SqliteResumeCredentialStore>(std::move(*resume));
    state.e2ee = w.e2ee;
    state.history = std::make_shared<dz::history::CodexHistoryService>();
    dz::attachments::AttachmentStoreOptions options;
    options.new_upload_id = [n = 0]() mutable {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
      return std::string(id);
    };
    state.attachments = std::make_shared<dz::attachments::AttachmentStore>(dir / "attachments", std::move(options));
    state.bridge = w.bridge;
    // Every input is a handshake of its own: no budget may make one input's
    // outcome depend on how fast the ones before it came.
    dz::PeerSessionLimitOptions limits;
    limits.handshakes.per_second = 1e12;
    limits.handshakes.burst = 1e12;
    state.peer_limits = std::make_shared<dz::PeerSessionLimits>(w.io.get_executor(), limits);
  }
  ~Stores() {
    state = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  dz::AppState state;
};

bool World::nothing_under_way(const Stores* stores) {
  if (dz::blocking_jobs_in_flight(io.get_executor()) != 0) return false;
  if (bridge && dz::wsl_bridge::pending_bridge_requests(*bridge) != 0) return false;
  return stores == nullptr || stores->state.peer_limits->operations_under_way == 0;
}

std::deque<Bytes> split_frames(std::span<const std::uint8_t> input) {
  std::deque<Bytes> frames;
  std::size_t at = 0;
  while (at + 2 <= input.size()) {
    std::size_t n = (std::size_t{input[at]} << 8) | input[at + 1];
    at += 2;
    n = std::min(n, input.size() - at);
    frames.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                        input.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return frames;
}

constexpr std::string_view kCodexAnswer = "@CODEX ";
constexpr std::string_view kProcessList = "@PROCESSES\n";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// What answers the desktop starts empty at every input: the fake
// app-server answers every method with an empty result, and the bridge
// lists no process.
void reset_answers(World& w) {
  std::error_code ignored;
  std::filesystem::remove_all(w.dir / "fake", ignored);
  std::filesystem::create_directories(w.dir / "fake");
  std::filesystem::remove(w.dir / "processes", ignored);
}

// Takes the input's set-up frames out of `frames` and writes what they
// ask for (see the header).
void set_up_answers(World& w, std::deque<Bytes>& frames) {
  for (auto it = frames.begin(); it != frames.end();) {
    std::string_view text(reinterpret_cast<const char*>(it->data()), it->size());
    if (text.starts_with(kProcessList)) {
      write_file(w.dir / "processes", text.substr(kProcessList.size()));
    } else if (text.starts_with(kCodexAnswer)) {
      text.remove_prefix(kCodexAnswer.size());
      const std::size_t nl = text.find('\n');
      std::string method(text.substr(0, nl));
      std::string result(nl == std::string_view::npos ? "" : text.substr(nl + 1));
      // One line, always answering the request's own id: the app-server's
      // reply is read whatever it holds, never waited for in vain.
      for (char& c : method) c = c == '/' ? '_' : c;
      for (char& c : result) c = c == '\n' || c == '\r' ? ' ' : c;
      if (method.empty() || method.find('.') != std::string::npos) {
        ++it;
        continue;
      }
      write_file(w.dir / "fake" / method, "{\"id\":@ID@,\"result\":" + result + "}\n");
    } else {
      ++it;
      continue;
    }
    it = frames.erase(it);
  }
}

// Ends the input's app-server, if one started, while the world still runs:
// its reader and its reaping end here, not in a later input.
dz::Task<void> close_history(Stores& stores) {
  auto lock = co_await stores.state.history->lock();
  if (auto connection = std::exchange(lock->connection, nullptr)) {
    co_await dz::history::close_app_server(std::move(connection));
  }
}

constexpr std::string_view kPrologue = R"({"protocol":"tavrin-e2ee/1","role":"phone"})";
constexpr std::string_view kTicketPlaceholder = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The phone's half of a real handshake, answering whatever message 2 the
// desktop sent, with `hello` as message 3's plaintext.
struct Phone {
  explicit Phone(World& w) {
    auto h = dz::new_initiator_handshake(w.phone, std::span<const std::uint8_t>(w.desktop_public), &w.phone_ephemeral);
    check(h.ok());
    handshake.emplace(std::move(*h));
  }
  Bytes message_1() {
    auto m = dz::write_handshake_message(*handshake, dz::bytes_of(kPrologue));
    check(m.ok());
    return std::move(*m);
  }
  // Message 3, or nullopt when the desktop's answer does not read.
  std::optional<Bytes> message_3(const Bytes& message_2, std::span<const std::uint8_t> hello) {
    if (!dz::read_handshake_message(*handshake, message_2)) return std::nullopt;
    auto m = dz::write_handshake_message(*handshake, hello);
    if (!m) return std::nullopt;
    auto s = dz::finish_handshake(std::move(*handshake));
    handshake.reset();
    if (s) session.emplace(std::move(*s));
    return std::move(*m);
  }

  // Opens what the desktop sealed since the last call, in order: every
  // frame after message 2 must open.
  void open_new(const std::vector<Bytes>& sent) {
    if (!session) return;
    for (std::size_t i = 1 + opened.size(); i < sent.size(); ++i) {
      auto e = dz::open_control_envelope(*session, sent[i]);
      check(e.ok());
      opened.push_back(std::move(*e));
    }
  }

  std::optional<dz::E2eeHandshake> handshake;
  std::optional<dz::E2eeSession> session;
  std::vector<dz::control::ControlEnvelope> opened;
};

std::string with_issued_ticket(World& w, std::string hello) {
  std::size_t at = hello.find(kTicketPlaceholder);
  if (at == std::string::npos) return hello;
  auto ticket = dz::issue_pairing_ticket(w.e2ee->tickets(), dz::pairing_route_id(*w.e2ee), 60'000);
  if (ticket) hello.replace(at, kTicketPlaceholder.size(), *ticket);
  return hello;
}

// The owner approves the device that asked for approval, as the desktop's
// approval route does.
dz::Task<void> approve_asked(Stores& stores, const Phone& phone) {
  for (const dz::control::ControlEnvelope& e : phone.opened) {
    const auto* asked = std::get_if<dz::control::DeviceApprovalRequest>(&e.body);
    if (!asked) continue;
    dz::DeviceCommand approve = dz::DeviceCommand::Approve{asked->id, true};
    auto approved = co_await stores.state.devices->save_device_record(std::move(approve));
    check(approved.ok());
    co_return;
  }
}

constexpr std::string_view kTaskPlaceholder = "@TASK@";

// The frame with "@TASK@" replaced by the id of the task started last.
dz::Task<Bytes> with_task_id(Stores& stores, Bytes frame) {
  std::string text(frame.begin(), frame.end());
  if (text.find(kTaskPlaceholder) == std::string::npos) co_return frame;
  std::string id = "no-task";
  auto tasks = co_await stores.state.tasks->store()->list_tasks();
  if (tasks) {
    std::int64_t newest = 0;
    for (const dz::ManagedTask& t : *tasks) {
      if (id == "no-task" || t.created_at_ms >= newest) {
        id = t.id;
        newest = t.created_at_ms;
      }
    }
  }
  for (std::size_t at; (at = text.find(kTaskPlaceholder)) != std::string::npos;) {
    text.replace(at, kTaskPlaceholder.size(), id);
  }
  co_return Bytes(text.begin(), text.end());
}

// The phone of entry 3 after admission: the session settles before every
// frame, the owner approves the device before the first, and a frame's task
// placeholder is filled in just before it is sealed. (A member function
// rather than a coroutine lambda: g++ 12 emits one symbol twice for
// coroutine lambdas in this file.)
struct ApprovedPhone {
  World& w;
  Stores& stores;
  Phone& phone;
  ScriptedTransport& transport;
  std::deque<Bytes>& frames;
  const int& step;
  bool approved = false;

  dz::Task<void> before_frame() {
    if (step < 2) co_return;
    co_await w.settle_phone();
    phone.open_new(transport.sent);
    if (!approved) {
      approved = true;
      co_await approve_asked(stores, phone);
      co_await w.settle_phone();
    }
    if (frames.empty()) co_return;
    Bytes filled = co_await with_task_id(stores, std::move(frames.front()));
    frames.front() = std::move(filled);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (const char* keep = std::getenv("DZ_FUZZ_KEEP_INPUT")) {
    if (FILE* f = std::fopen(keep, "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
  }
#if defined(DZ_FUZZ_STANDALONE)
  // The test suite's replay runs a few hundred inputs in one process, and
  // starting and ending a bridge for each was most of its time (about 0.8 s
  // an input on a loaded machine, past the replay's time limit on two
  // processors). Its inputs share one world, as they did before a world was
  // made per input for libFuzzer's leak check, which does not run here.
  static World shared_world(shared());
  World& w = shared_world;
#else
  World w(shared());
#endif
  std::span<const std::uint8_t> input(data + 1, size - 1);
  const int entry = data[0] % 4;
  reset_answers(w);
  Stores stores(w);
  ScriptedTransport transport;
  Phone phone(w);
  std::deque<Bytes> frames;
  std::string hello;
  int step = 0;
  ApprovedPhone approver{w, stores, phone, transport, frames, step};

  switch (entry) {
    case 0:
      frames = split_frames(input);
      transport.next = [&](ScriptedTransport&) -> std::optional<Bytes> {
        if (frames.empty()) return std::nullopt;
        Bytes f = std::move(frames.front());
        frames.pop_front();
        return f;
      };
      break;
    case 1:
      transport.next = [&](ScriptedTransport&) -> std::optional<Bytes> {
        ++step;
        if (step == 1) return phone.message_1();
        if (step == 2) return Bytes(input.begin(), input.end());
        return std::nullopt;
      };
      break;
    case 2:
    case 3:
      if (entry == 2) {
        hello = with_issued_ticket(w, std::string(input.begin(), input.end()));
      } else {
        hello = with_issued_ticket(w, R"({"protocol":"tavrin-e2ee/1","deviceName":"fuzz phone","oneTimeTicket":")" +
                                          std::string(kTicketPlaceholder) + R"("})");
        frames = split_frames(input);
        set_up_answers(w, frames);
        transport.before = [&approver]() { return approver.before_frame(); };
      }
      transport.next = [&](ScriptedTransport& t) -> std::optional<Bytes> {
        ++step;
        if (step == 1) return phone.message_1();
        if (step == 2) {
          if (t.sent.empty()) return std::nullopt;
          return phone.message_3(t.sent.back(), dz::bytes_of(hello));
        }
        if (!phone.session || frames.empty()) return std::nullopt;
        auto sealed = dz::encrypt_message(*phone.session, frames.front());
        frames.pop_front();
        if (!sealed) return std::nullopt;
        return std::move(*sealed);
      };
      break;
  }

  auto ended = w.run(dz::run_e2ee_peer_session(dz::clone_app_state(stores.state), transport), &stores);
  (void)ended;
  // What the session left running (a commit or a prompt's withdrawal, the
  // app-server) ends before the next input.
  w.settle(stores);
  w.run(close_history(stores), &stores);
  w.settle(stores);
  // Everything the desktop sealed after message 2 opens on the phone, in
  // order; a ticket pairing starts with the grant and the approval request.
  phone.open_new(transport.sent);
  if (entry == 3 && phone.session && transport.sent.size() > 1) {
    check(phone.opened.size() >= 2);
    check(std::holds_alternative<dz::control::ResumeCredentialGranted>(phone.opened[0].body));
    check(std::holds_alternative<dz::control::DeviceApprovalRequest>(phone.opened[1].body));
  }
  // What the phone was sent: DZ_FUZZ_TRACE set, line by line, to see how
  // far an input reaches; DZ_FUZZ_DIGEST set, one line per input with the
  // digests of the input and of those lines, to compare two replays.
  const bool trace = std::getenv("DZ_FUZZ_TRACE") != nullptr;
  const bool digest = std::getenv("DZ_FUZZ_DIGEST") != nullptr;
  if (trace || digest) {
    std::uint64_t outcome = fnv1a(dz::bytes_of(std::to_string(entry)));
    for (const dz::control::ControlEnvelope& e : phone.opened) {
      std::string line(dz::control::message_type_name(dz::control::message_type(e.body)));
      if (const auto* error = std::get_if<dz::control::Error>(&e.body)) line += " " + error->code;
      if (const auto* error = std::get_if<dz::control::TaskRequestError>(&e.body)) line += " " + error->code;
      if (trace) std::fprintf(stderr, "fuzz: %s\n", line.c_str());
      line += '\n';
      outcome = fnv1a(dz::bytes_of(line), outcome);
    }
    if (digest) {
      std::printf("fuzz-outcome %016llx %016llx %zu\n", static_cast<unsigned long long>(fnv1a({data, size})),
                  static_cast<unsigned long long>(outcome), phone.opened.size());
    }
  }
  (void)dz::clear_tickets(w.e2ee->tickets());
  return 0;
}
