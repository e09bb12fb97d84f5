// A peer session as the local endpoint sees it, under hostile input: the
// whole session (handshake, admission against real stores, then the loop)
// over an in-memory transport that plays the phone. The first byte picks
// the entry:
//   0  every frame as received: 2-byte big-endian length, then the bytes
//   1  a genuine message 1, then message 3 as received
//   2  a genuine handshake whose client hello plaintext is the input; 43
//      'A's in it stand for a ticket the desktop really issued
//   3  a genuine ticket pairing, then the input's frames (length-prefixed
//      as in 0) as envelope plaintexts sealed by the phone: the first frames
//      after admission
// Any outcome is fine except a crash, a sanitizer report, a session that
// does not end once the phone has nothing more to say, or a desktop frame
// the phone cannot open.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/control_envelope.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_session.h"
#include "e2ee_peer/peer_session_limits.h"
#include "events/event_bus.h"
#include "live/live_hub.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/e2ee_session.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"
#include "wsl_bridge/runtime/control_runtime.h"

namespace {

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

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The phone's side: each call of next() gives the frame the phone sends
// next, or nullopt when it hangs up.
class ScriptedTransport final : public dz::PeerTransport {
 public:
  std::function<std::optional<Bytes>(ScriptedTransport&)> next;
  std::vector<Bytes> sent;

  dz::Task<dz::Result<void, dz::PeerTransportError>> send_frame(Bytes bytes) override {
    sent.push_back(std::move(bytes));
    co_return dz::Result<void, dz::PeerTransportError>{};
  }
  dz::Task<dz::Result<void, dz::PeerTransportError>> close() override {
    co_return dz::Result<void, dz::PeerTransportError>{};
  }
  dz::Task<Frame> next_frame() override { co_return Frame(next(*this)); }
};

// A daemon's phone-facing state, made once per process: real stores in a
// directory of their own, the bus, registry, task manager without a bridge,
// live hub, launcher, and a pairing context with a fixed desktop key.
struct World {
  World() {
    char pattern[] = "/tmp/dz-admission-fuzz-XXXXXX";
    const char* shm = "/dev/shm/dz-admission-fuzz-XXXXXX";
    std::string templ = std::filesystem::is_directory("/dev/shm") ? shm : pattern;
    check(::mkdtemp(templ.data()) != nullptr);
    dir = templ;
    const auto db = dir / "tavrin.db";
    auto devices = dz::SqliteDeviceStore::open(db);
    auto tasks = dz::SqliteTaskStore::open(db);
    auto resume = dz::SqliteResumeCredentialStore::open(db);
    check(devices.ok() && tasks.ok() && resume.ok());
    device_store = std::make_shared<dz::SqliteDeviceStore>(std::move(*devices));
    state.events = std::make_shared<dz::EventBus>(512);
    state.devices = std::make_shared<dz::DeviceRegistry>(device_store, *state.events);
    state.tasks = std::make_shared<dz::TaskManager>(std::make_shared<dz::UnattachedTaskRuntime>(),
                                                    std::make_shared<dz::SqliteTaskStore>(std::move(*tasks)),
                                                    *state.events);
    state.live = std::make_shared<dz::live::LiveHub>();
    state.launcher = std::make_shared<dz::TaskLauncher>(*state.tasks, dz::CodexPermissionMode::Inherit, nullptr);
    state.terminal = std::make_shared<dz::wsl_bridge::ControlRuntime>(nullptr);
    state.resume_credentials = std::make_shared<dz::SqliteResumeCredentialStore>(std::move(*resume));
    dz::E2eeContext::Parts parts{fixed_key(3), nullptr, "local_00000000-0000-4000-8000-000000000000",
                                 dz::local_session_url_for("127.0.0.1:8790"), nullptr};
    state.e2ee = std::make_shared<dz::E2eeContext>(std::move(parts));
    desktop_public = state.e2ee->identity()->public_key();
    // Every input is a handshake of its own: no budget may make one input's
    // outcome depend on how fast the ones before it came.
    dz::PeerSessionLimitOptions limits;
    limits.handshakes.per_second = 1e12;
    limits.handshakes.burst = 1e12;
    state.peer_limits = std::make_shared<dz::PeerSessionLimits>(io.get_executor(), limits);
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Runs `task` to its end on the fuzzer's one thread.
  template <class T>
  T run(dz::Task<T> task) {
    std::optional<T> out;
    bool done = false;
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      check(!e);
      out.emplace(std::move(value));
      done = true;
      io.stop();
    });
    io.restart();
    io.run();
    check(done);
    return std::move(*out);
  }

  // Every device the input managed to register goes again, so the list
  // every request reads stays short.
  void forget_devices() {
    auto listed = run(state.devices->store()->list_devices());
    if (!listed) return;
    for (const dz::DeviceRecord& d : *listed) {
      dz::DeviceCommand revoke{dz::DeviceCommand::Revoke{d.id, true}};
      (void)run(device_store->apply_device_command(std::move(revoke)));
      dz::DeviceCommand remove{dz::DeviceCommand::Delete{d.id}};
      (void)run(device_store->apply_device_command(std::move(remove)));
    }
  }

  std::filesystem::path dir;
  std::uint64_t admitted = 0;
  boost::asio::io_context io;
  std::shared_ptr<dz::SqliteDeviceStore> device_store;
  dz::AppState state;
  std::array<std::uint8_t, dz::kX25519KeyLen> desktop_public{};
  dz::StaticKeypair phone = fixed_key(1);
  dz::StaticKeypair phone_ephemeral = fixed_key(2);
};

World& world() {
  static World w;
  return w;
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
    auto m = dz::write_handshake_message(*handshake, bytes_of(kPrologue));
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

  std::optional<dz::E2eeHandshake> handshake;
  std::optional<dz::E2eeSession> session;
};

std::string with_issued_ticket(World& w, std::string hello) {
  std::size_t at = hello.find(kTicketPlaceholder);
  if (at == std::string::npos) return hello;
  auto ticket = dz::issue_pairing_ticket(w.state.e2ee->tickets(), dz::pairing_route_id(*w.state.e2ee), 60'000);
  if (ticket) hello.replace(at, kTicketPlaceholder.size(), *ticket);
  return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  std::span<const std::uint8_t> input(data + 1, size - 1);
  const int entry = data[0] % 4;
  ScriptedTransport transport;
  Phone phone(w);
  std::deque<Bytes> frames;
  std::string hello;
  int step = 0;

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
      }
      transport.next = [&](ScriptedTransport& t) -> std::optional<Bytes> {
        ++step;
        if (step == 1) return phone.message_1();
        if (step == 2) {
          if (t.sent.empty()) return std::nullopt;
          return phone.message_3(t.sent.back(), bytes_of(hello));
        }
        if (!phone.session || frames.empty()) return std::nullopt;
        auto sealed = dz::encrypt_message(*phone.session, frames.front());
        frames.pop_front();
        if (!sealed) return std::nullopt;
        return std::move(*sealed);
      };
      break;
  }

  auto ended = w.run(dz::run_e2ee_peer_session(dz::clone_app_state(w.state), transport));
  (void)ended;
  // Everything the desktop sealed after message 2 opens on the phone, in
  // order; a ticket pairing starts with the grant and the approval request.
  if (phone.session && transport.sent.size() > 1) {
    std::vector<dz::control::ControlEnvelope> opened;
    for (std::size_t i = 1; i < transport.sent.size(); ++i) {
      auto e = dz::open_control_envelope(*phone.session, transport.sent[i]);
      check(e.ok());
      opened.push_back(std::move(*e));
    }
    if (entry == 3) {
      check(opened.size() >= 2);
      check(std::holds_alternative<dz::control::ResumeCredentialGranted>(opened[0].body));
      check(std::holds_alternative<dz::control::DeviceApprovalRequest>(opened[1].body));
    }
  }
  if (entry >= 2) {
    // Only an admission gets past message 2 and may have stored a device;
    // they are cleared in batches, which keeps the list short and the runs
    // quick.
    if (transport.sent.size() > 1 && ++w.admitted % 32 == 0) w.forget_devices();
    (void)dz::clear_tickets(w.state.e2ee->tickets());
  }
  return 0;
}
