#include "e2ee_peer/peer_admission.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

#include "control/fingerprint.h"
#include "devices/device_registry.h"
#include "e2ee_peer/control_plane.h"
#include "e2ee_peer/peer_session_limits.h"
#include "e2ee_peer/peer_send.h"
#include "events/event_bus.h"
#include "platform/use_tuple.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/pairing.h"
#include "secure_channel/pairing_tickets.h"
#include "secure_channel/resume_credentials.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

namespace asio = boost::asio;

namespace {

using Frame = Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>;

// Closes after an announcement of a revoked record: an orderly end.
Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> close_after_revoked(PeerTransport& transport) {
  auto closed = co_await transport.close();
  if (!closed) co_return fail(PeerSessionError::transport(closed.error()));
  co_return std::optional<AdmittedPeer>{};
}

// A ticket that does not admit the phone: anyone can present one, so the
// end is counted among those a flood causes.
PeerSessionError refused_ticket(TicketError error) {
  return PeerSessionError::pairing_ticket(std::move(error)).mark_before_authentication();
}

// What the handshake gate tells a connection whose place a newer one took.
// Touched only on the admission's strand: the gate posts there.
struct HandshakeWatch {
  bool evicted = false;
  // The deadline of the message being awaited, if any: cancelling it ends
  // the wait at once.
  asio::steady_timer* deadline = nullptr;
};

Task<Result<std::vector<std::uint8_t>, PeerSessionError>> receive_watched_frame(PeerTransport& transport,
                                                                                 HandshakeWatch& watch) {
  using namespace asio::experimental::awaitable_operators;
  if (watch.evicted) co_return fail(PeerSessionError::handshake_evicted());
  asio::steady_timer deadline(co_await asio::this_coro::executor, HANDSHAKE_FRAME_TIMEOUT);
  watch.deadline = &deadline;
  Task<Frame> frame = transport.next_frame();
  Task<std::tuple<boost::system::error_code>> expiry = deadline.async_wait(use_tuple);
  // When the deadline wins (or the gate cancels it), the pending receive is
  // cancelled; the transport completes it promptly and the session ends.
  std::variant<Frame, std::tuple<boost::system::error_code>> first = co_await (std::move(frame) || std::move(expiry));
  watch.deadline = nullptr;
  if (watch.evicted) co_return fail(PeerSessionError::handshake_evicted());
  if (first.index() == 1) co_return fail(PeerSessionError::handshake_timeout());
  Frame& got = std::get<0>(first);
  if (!got) co_return fail(PeerSessionError::transport(got.error()));
  if (!got->has_value()) co_return fail(PeerSessionError::connection_closed());
  co_return std::move(**got);
}

enum class TurnWait { Due, Lapsed, Left, Evicted };

// Waits for a checked message 1's turn of the budget (HandshakeGate):
// Lapsed when none came within its longest wait, Left when the phone goes
// first, Evicted when a newer connection takes the place it holds
// meanwhile. The gate's wake and an eviction both reach the wait through
// the watch's timer, on the admission's strand.
Task<TurnWait> wait_for_turn(const AppState& state, const Executor& strand, PeerTransport& transport,
                             const std::shared_ptr<HandshakeWatch>& watch) {
  using namespace asio::experimental::awaitable_operators;
  HandshakeGate& gate = state.peer_limits->handshakes;
  std::shared_ptr<HandshakeGate::Turn> turn = gate.queue_turn([strand, weak = std::weak_ptr<HandshakeWatch>(watch)] {
    asio::post(strand, [weak] {
      auto w = weak.lock();
      if (w && w->deadline) w->deadline->cancel();
    });
  });
  asio::steady_timer timer(strand);
  for (;;) {
    if (watch->evicted) {
      gate.leave(*turn);
      co_return TurnWait::Evicted;
    }
    const HandshakeGate::Claim claim = gate.claim(*turn);
    if (claim.kind == HandshakeGate::Claim::Kind::Granted) break;
    if (claim.kind == HandshakeGate::Claim::Kind::Lapsed) co_return TurnWait::Lapsed;
    timer.expires_at(claim.until);
    watch->deadline = &timer;
    std::variant<std::tuple<boost::system::error_code>, bool> first =
        co_await (timer.async_wait(use_tuple) || transport.until_leaving());
    watch->deadline = nullptr;
    if (first.index() == 1 && std::get<1>(first)) {
      gate.leave(*turn);
      co_return TurnWait::Left;
    }
  }
  // Looked at even when the turn came at once: a sender that drops each
  // connection as soon as its message 1 is written has usually gone by the
  // time it is read, and answering it would spend a turn (and the
  // daemon's time) on nobody.
  if (transport.has_left()) {
    gate.leave(*turn);
    co_return TurnWait::Left;
  }
  co_return TurnWait::Due;
}

// What an eviction from either of the gate's places does: it reaches the
// watch through the admission's strand, whichever thread took the place.
std::function<void()> evicts(const Executor& strand, const std::shared_ptr<HandshakeWatch>& watch) {
  return [strand, weak = std::weak_ptr<HandshakeWatch>(watch)] {
    asio::post(strand, [weak] {
      auto w = weak.lock();
      if (!w) return;
      w->evicted = true;
      if (w->deadline) w->deadline->cancel();
    });
  };
}

// The Noise handshake as the responder, up to the phone's hello: message
// 1, the budget's turn, message 2, message 3. The handshake holds a place
// among the unfinished ones while the phone owes a message.
Task<Result<DesktopHandshake, PeerSessionError>> shake_hands(const AppState& state, PeerTransport& transport,
                                                             const Executor& strand, const StaticKeypair& identity) {
  auto responder = new_pairing_responder(identity);
  if (!responder) co_return fail(PeerSessionError::secure_session(responder.error()));

  // A place among the handshakes waiting for the phone, held while it owes
  // a message: its message 1, then its message 3.
  auto watch = std::make_shared<HandshakeWatch>();
  EvictingPlace place = state.peer_limits->handshakes.enter(evicts(strand, watch));
  auto message_1 = co_await receive_watched_frame(transport, *watch);
  if (!message_1) co_return std::move(message_1).failure();
  // Checked before anything is spent on it: a message 1 that is not a
  // phone's prologue takes no turn of the budget.
  auto read_1 = read_phone_prologue(*responder, *message_1);
  if (!read_1) co_return fail(PeerSessionError::secure_session(read_1.error()));
  *message_1 = std::vector<std::uint8_t>();  // not held through the wait
  // Answering costs a key pair and two Diffie-Hellman operations; a spent
  // budget makes the message wait for its turn, or leaves it unanswered
  // when none comes in time and the phone reconnects. The phone owes
  // nothing while it waits: its place among the handshakes waiting for the
  // phone is given back for one among the waiting turns, whose own cap
  // bounds them (HandshakeGate). A phone that goes meanwhile is let go at
  // once.
  EvictingPlace waiting = state.peer_limits->handshakes.enter_waiting(evicts(strand, watch));
  place.leave();
  TurnWait waited;
  {
    // Marked for the transport on every way out, a torn-down session's
    // included.
    struct Marked {
      PeerTransport& transport;
      explicit Marked(PeerTransport& t) : transport(t) { transport.waiting_for_turn(true); }
      ~Marked() { transport.waiting_for_turn(false); }
      Marked(const Marked&) = delete;
      Marked& operator=(const Marked&) = delete;
    } marked(transport);
    waited = co_await wait_for_turn(state, strand, transport, watch);
  }
  waiting.leave();
  switch (waited) {
    case TurnWait::Due: break;
    case TurnWait::Lapsed: co_return fail(PeerSessionError::handshake_throttled());
    case TurnWait::Left: co_return fail(PeerSessionError::connection_closed());
    case TurnWait::Evicted: co_return fail(PeerSessionError::handshake_evicted());
  }
  // Computed off the loops (PeerSessionLimits::computations); the job owns
  // the responder while it runs, so that a session torn down meanwhile
  // leaves it nothing of its frame to touch. The phone is looked at once
  // more as the job starts: a sender that drops each connection once its
  // message 1 is written is often still there when its turn comes at once
  // (its close a few microseconds behind its message), and mostly gone by
  // the time the pool runs the job; its computation is not made and its
  // turn goes back (under 64 such senders the computations made for nobody
  // took an eighth of serve's processor time, a twentieth with this
  // look).
  auto shared = std::make_shared<PairingResponder>(std::move(*responder));
  using Computed = std::optional<Result<std::vector<std::uint8_t>, HandshakeError>>;
  auto compute = [shared, fault = state.peer_limits->computation_fault,
                  left = transport.leaving_probe()](FollowUp&) -> Computed {
    if (left && left()) return std::nullopt;  // the phone has gone
    if (fault) fault();
    return write_desktop_prologue(*shared);
  };
  auto computed = co_await run_serial(state.peer_limits->computations, std::move(compute));
  // The job itself failing is the daemon's own failure, whatever the phone
  // sent; the computation refusing is not, as a phone can make it refuse
  // (an ephemeral key of small order gives a Diffie-Hellman result of zero,
  // which the crypto library refuses).
  if (!computed) co_return fail(PeerSessionError::handshake_computation(std::move(computed).error()));
  if (!*computed) {
    state.peer_limits->handshakes.give_back_computation();
    co_return fail(PeerSessionError::connection_closed());
  }
  auto message_2 = std::move(**computed);
  if (!message_2) co_return fail(PeerSessionError::secure_session(message_2.error()));
  // A watch of its own: news of the first place, taken just as message 1
  // arrived, must not end the second.
  watch = std::make_shared<HandshakeWatch>();
  place = state.peer_limits->handshakes.enter(evicts(strand, watch));
  auto sent_2 = co_await transport.send_frame(std::move(*message_2));
  if (!sent_2) co_return fail(PeerSessionError::transport(sent_2.error()));
  auto message_3 = co_await receive_watched_frame(transport, *watch);
  if (!message_3) co_return std::move(message_3).failure();
  place.leave();
  auto handshake = complete_desktop_handshake(std::move(*shared), *message_3);
  if (!handshake) co_return fail(PeerSessionError::secure_session(handshake.error()));
  co_return std::move(*handshake);
}

}  // namespace

Task<Result<std::vector<std::uint8_t>, PeerSessionError>> receive_handshake_frame(PeerTransport& transport) {
  HandshakeWatch unwatched;
  co_return co_await receive_watched_frame(transport, unwatched);
}

Task<Result<void, PeerSessionError>> reject_admission(PeerTransport& transport, E2eeSession& session) {
  auto sent = co_await send_control_error(transport, session, control::PeerErrorCode::SessionAdmissionRejected);
  if (!sent) co_return sent;
  auto closed = co_await transport.close();
  if (!closed) co_return fail(PeerSessionError::transport(closed.error()));
  co_return Result<void, PeerSessionError>{};
}

Task<Result<ResumeCredentialGrant, PeerSessionError>> issue_device_credential(const AppState& state,
                                                                              const DeviceRecord& record,
                                                                              std::string_view desktop_fingerprint) {
  auto issued = co_await issue_resume_credential(*state.resume_credentials, record.id,
                                                 record.public_key_base64.value_or(std::string()),
                                                 std::string(desktop_fingerprint));
  if (!issued) co_return fail(PeerSessionError::resume(issued.error()));
  co_return std::move(*issued);
}

Task<Result<void, PeerSessionError>> grant_resume_credential(PeerTransport& transport, E2eeSession& session,
                                                             ResumeCredentialGrant grant) {
  control::ControlEnvelope envelope = control::new_control_envelope(control::ResumeCredentialGranted{grant});
  wipe_string(grant.credential);
  auto sent = co_await send_control_message(transport, session, std::move(envelope));
  co_return sent;
}

Task<Result<void, PeerSessionError>> announce_device_state(PeerTransport& transport, E2eeSession& session,
                                                           const DeviceRecord& record) {
  control::ControlMessage message =
      record.status == DeviceStatus::Pending
          ? control::ControlMessage(control::DeviceApprovalRequest{record.id, record.name, record.fingerprint})
          : control::ControlMessage(control::DeviceStatusChanged{record.id, record.status});
  control::ControlEnvelope envelope = control::new_control_envelope(std::move(message));
  co_return co_await send_control_message(transport, session, std::move(envelope));
}

std::optional<DeviceRecord> find_registered_device(std::vector<DeviceRecord> records, std::string_view device_id,
                                                   std::string_view public_key) {
  for (DeviceRecord& record : records) {
    if (record.id == device_id && record.public_key_base64 && *record.public_key_base64 == public_key) {
      return std::move(record);
    }
  }
  return std::nullopt;
}

Task<Result<std::optional<AdmittedPeer>, PeerSessionError>> admit_peer(const AppState& state, PeerTransport& transport) {
  // The caller's executor serialises the session (a strand, as the
  // transports require); the gate's eviction is posted there.
  const Executor strand = co_await asio::this_coro::executor;
  // The identity in force now serves the whole session; a later rotation
  // applies to later sessions.
  std::shared_ptr<const StaticKeypair> identity = state.e2ee->identity();
  std::string desktop_fingerprint = control::device_fingerprint(identity->public_key());
  // Anyone can make a handshake fail, time out or be given up, and a flood
  // does so by the thousand: such an end is counted, not logged alone. The
  // daemon's own computation failing is not the phone's doing and keeps
  // its own line, as a store's failure does.
  auto handshake = co_await shake_hands(state, transport, strand, *identity);
  if (!handshake) {
    PeerSessionError ended = std::move(handshake).error();
    if (ended.kind() == PeerSessionError::Kind::HandshakeComputation) co_return fail(std::move(ended));
    co_return fail(std::move(ended).mark_before_authentication());
  }
  DesktopHandshake& done = *handshake;

  // Subscribed before any device record is read: a revocation or approval
  // published while admission runs waits in the receiver for the loop,
  // instead of falling between the read and a later subscription.
  EventReceiver events = state.events->subscribe_events();

  std::optional<DeviceRecord> device;
  std::optional<ResumeCredentialGrant> grant;
  const bool by_ticket = done.hello.one_time_ticket.has_value();
  {
    // The store work of an admission and an identity rotation exclude each
    // other: the rotation's sweep (every device revoked, every credential
    // deleted, every ticket cleared) covers an admission that landed before
    // it and is seen whole by one that comes after. The pass is held only
    // for the store work, never while waiting on the phone.
    AdmissionPass pass = co_await state.e2ee->begin_admission();
    // A handshake answered with a key rotated away since: the phone pinned
    // a desktop identity that is no longer this one.
    const bool current = pass.is_current(*identity);
    if (by_ticket) {
      if (!current) co_return fail(refused_ticket(TicketError(TicketErrc::Rejected)));
      auto redeemed = redeem_pairing_ticket(state.e2ee->tickets(), pairing_route_id(*state.e2ee),
                                            *done.hello.one_time_ticket);
      if (!redeemed) co_return fail(refused_ticket(redeemed.error()));
      // From here on the phone holds what the owner gave it: an end is this
      // session's own, and a failure of the stores the daemon's.
      const ControlPlane plane = control_plane_of(state);
      auto registered = co_await register_paired_device(plane, done.phone);
      if (!registered) co_return fail(PeerSessionError::control(registered.error()));
      if (!registered->record) co_return fail(PeerSessionError::device_registration());
      device = std::move(registered->record);
      if (device->status != DeviceStatus::Revoked) {
        auto issued = co_await issue_device_credential(state, *device, desktop_fingerprint);
        if (!issued) co_return std::move(issued).failure();
        grant = std::move(*issued);
      }
    } else if (done.hello.resume_credential) {
      if (current) {
        auto admitted = co_await admit_resume_credential(*state.resume_credentials, *done.hello.resume_credential,
                                                         done.phone.public_key_base64, desktop_fingerprint);
        if (admitted) {
          auto records = co_await state.devices->store()->list_devices();
          if (!records) co_return fail(PeerSessionError::device(records.error()));
          device = find_registered_device(std::move(*records), admitted->device_id, done.phone.public_key_base64);
        }
      }
    } else {
      co_return fail(PeerSessionError::admission_rejected().mark_before_authentication());
    }
  }
  drop_pairing_client_hello(done.hello);
  if (!device) {
    // A refused phone that has gone before its refusal is sent or its
    // connection closed is as anonymous as one that never finished its
    // handshake.
    auto rejected = co_await reject_admission(transport, done.session);
    if (!rejected) co_return fail(std::move(rejected).error().mark_before_authentication());
    co_return std::optional<AdmittedPeer>{};
  }

  // A phone paired by ticket gets its credential at once, while its record
  // is still pending approval.
  if (grant) {
    auto granted = co_await grant_resume_credential(transport, done.session, std::move(*grant));
    if (!granted) co_return std::move(granted).failure();
  }
  auto announced = co_await announce_device_state(transport, done.session, *device);
  if (!announced) co_return std::move(announced).failure();
  if (device->status == DeviceStatus::Revoked) co_return co_await close_after_revoked(transport);

  co_return std::optional<AdmittedPeer>(AdmittedPeer{&state, std::move(done.session), std::move(done.phone),
                                                     std::move(*device), std::move(desktop_fingerprint),
                                                     std::move(events)});
}

}  // namespace dz
