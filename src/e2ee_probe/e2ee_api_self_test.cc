/*
 * Drives a running daemon through one phone's life, over its HTTP endpoints and its encrypted
 * sessions, and prints a verdict line at the end. Run carries the state from step to step, with
 * the open session in current. The order is fixed because stages feed each other: pairing yields
 * the credential that reconnect() presents, the terminal probe yields the task the liveness probes
 * need, and the identity rotation, which ends the first pairing for good, comes after them,
 * followed by one fresh pairing. The first step that fails ends the run with its error.
 */
#include "e2ee_probe/e2ee_api_self_test.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <string>
#include <variant>

#include "control/control_envelope.h"
#include "control/fingerprint.h"
#include "control/json.h"
#include "control/unicode_text.h"
#include "e2ee_probe/probe_attachment.h"
#include "e2ee_probe/probe_checks.h"
#include "e2ee_probe/probe_history.h"
#include "e2ee_probe/probe_http.h"
#include "e2ee_probe/probe_readers.h"
#include "e2ee_probe/probe_session.h"
#include "e2ee_probe/probe_steps.h"
#include "e2ee_probe/probe_terminal.h"
#include "secure_channel/pairing_messages.h"
#include "secure_channel/static_keypair.h"

namespace dz::probe {

// The text is the same whatever the options; the terminal and liveness probes are not mentioned in
// it.
const std::string_view kSelfTestSuccessLine =
    "Tavrin E2EE API integration passed: encrypted pairing, pending-device reconnect, approval push, digest-only "
    "resume credential grant, same-key reconnect, stolen-credential rejection, revoke/restore, heartbeat, one-time "
    "ticket rejection, identity rotation, credential invalidation, fresh identity pinning, and connection close.\n";

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Void = Result<void, AnyError>;

// A revocation must overtake the operation a liveness switch delays.
constexpr auto REVOCATION_PROBE_PAUSE = 80ms;
// Long enough for a prompt's delivery to have begun before the revocation.
constexpr auto PROMPT_COMMIT_PAUSE = 300ms;
// The prompt-commit agent's screen is read every 40 ms, at most 100 times.
constexpr auto SCREEN_POLL_INTERVAL = 40ms;
constexpr int SCREEN_POLL_ATTEMPTS = 100;

// The line is the run's verdict: when it cannot be written (standard
// output closed, a full disk, a reader gone) the run must not end as if
// it had been.
Void write_success_line() {
  // Cleared so that a value left by some earlier call is not reported as the cause of a failed
  // write.
  errno = 0;
  // fwrite may do no more than fill the stdio buffer, so a full disk can first show at the flush.
  // The flush stands first in the condition below so that it runs even after a short write.
  const bool whole = std::fwrite(kSelfTestSuccessLine.data(), 1, kSelfTestSuccessLine.size(), stdout) ==
                     kSelfTestSuccessLine.size();
  if (std::fflush(stdout) != 0 || !whole || std::ferror(stdout) != 0) {
    // A failure that left errno at 0 is reported as EIO, so the message never reads as success.
    const int error = errno != 0 ? errno : EIO;
    return fail(AnyError::message("the success line could not be written to standard output: " +
                                  std::generic_category().message(error)));
  }
  return Void{};
}

// The JSON bodies are written with their keys in sorted order.
std::string approval_body(std::string_view id, bool approve) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("approve");
  w.boolean(approve);
  w.key("id");
  w.string(id);
  w.end_object();
  return out;
}

// Serves both directions through the same endpoint: true revokes the device, false restores it.
std::string revoke_body(std::string_view id, bool revoked) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("revoked");
  w.boolean(revoked);
  w.end_object();
  return out;
}

// False both for another kind of message and for a change to another status; a caller that needs
// to tell them apart must look at the body itself.
bool is_status(const control::ControlEnvelope& e, DeviceStatus status) {
  const auto* changed = std::get_if<control::DeviceStatusChanged>(&e.body);
  return changed != nullptr && changed->status == status;
}

// Absent for two reasons, no path at all or a path whose bytes are not UTF-8. Callers turn both
// into one failure message, unless they have checked for the missing path before.
std::optional<std::string> optional_utf8(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  std::string s = p->string();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// A failed request and a body that does not parse as an offer both come back as an AnyError, so
// callers need a single check.
Task<Result<PairingResponse, AnyError>> pairing_offer(const SocketAddress& address) {
  auto body = co_await probe_http_post(address, "/v1/e2ee/pairing-offer", "");
  if (!body) co_return std::move(body).failure();
  auto offer = read_pairing_response(*body);
  if (!offer) co_return fail(AnyError::from(offer.error()));
  co_return std::move(*offer);
}

// Just the outcome of the request counts here; the response body is dropped. A step that needs the
// body, such as the rotation, calls probe_http_post() itself.
Task<Void> post(const SocketAddress& address, std::string_view path, std::string body) {
  auto r = co_await probe_http_post(address, path, body);
  if (!r) co_return std::move(r).failure();
  co_return Void{};
}

// The session is borrowed across the await, so it must not be moved or reset until the send has
// ended.
Task<Void> send(ProbeSession& s, control::ControlMessage m) {
  co_return co_await send_probe_envelope(control::new_control_envelope(std::move(m)), s);
}

// The scenario's state from step to step.
struct Run {
  SelfTestOptions options;
  // Its relay URL and route serve every reconnect(), and its key and fingerprint are later
  // compared with those published after the rotation.
  PairingOffer first_offer;
  // Fetched at the start but not paired with, so that a ticket is still outstanding when the
  // identity is rotated.
  PairingOffer spare_offer;
  // The desktop key from first_offer. It is not replaced after the rotation, where the old value
  // is needed for a refusal check.
  std::vector<std::uint8_t> pinned;
  // Set before the first connection; reconnect() dereferences it without a check.
  std::optional<StaticKeypair> phone_key;
  std::string phone_fingerprint;
  // Known once the approval request has arrived; the HTTP bodies that revoke, restore and approve
  // name the phone by it.
  std::string device_id;
  PairingClientHello resume_hello;
  // Engaged while a session is in use. The steps dereference it unchecked, so a step that resets
  // it must have a new session put in before the next one sends or receives.
  std::optional<ProbeSession> current;
  // Set only when a terminal project is given; the scrollback, attachment and prompt probes fail
  // without it.
  std::optional<std::string> terminal_task;

  // Runs however the scenario ends, so an early failure also drops the hello that carries the
  // resume credential.
  ~Run() { drop_pairing_client_hello(resume_hello); }

  // Always comes back as the phone of the first pairing, with the same key, credential and pinned
  // desktop key. Callers must have set resume_hello and phone_key before.
  Task<Result<ProbeSession, AnyError>> reconnect() {
    co_return co_await connect_probe_session(first_offer.relay_url, first_offer.route_id, pinned, resume_hello,
                                             *phone_key);
  }

  // One revocation cycle of a liveness probe, the trigger sent: the
  // revocation must be pushed within the deadline whatever the daemon is
  // doing, and must close the session.
  Task<Void> revoke_while_busy(const RevocationTexts& row, std::chrono::milliseconds wait) {
    // Gives the triggered operation time to get under way. A revocation sent at once might arrive
    // before it had started, and the probe would then show nothing about overtaking it.
    co_await pause(wait);
    const std::string revoke = revoke_body(device_id, true);
    if (auto r = co_await post(options.address, "/api/devices/revoke", revoke); !r) co_return r;
    if (auto r = co_await expect_revoked_and_closed(*current, LIVENESS_DEADLINE, row); !r) co_return r;
    // The daemon has closed this session; current stays empty until restore() fills it.
    current.reset();
    co_return Void{};
  }

  // Restores the device and opens the current session again.
  Task<Void> restore() {
    // The device is allowed again before the connection is made, because the new session is
    // expected to report it as allowed.
    const std::string body = revoke_body(device_id, false);
    if (auto r = co_await post(options.address, "/api/devices/revoke", body); !r) co_return r;
    auto session = co_await reconnect();
    if (!session) co_return std::move(session).failure();
    current.emplace(std::move(*session));
    co_return co_await expect_device_allowed(*current);
  }

  // Leaves a restored device and a fresh current behind, so probes can follow one another.
  // prompt_commit_probe() calls the two halves itself because it has to look at the agent's screen
  // between them.
  Task<Void> revocation_cycle(const RevocationTexts& row, std::chrono::milliseconds wait) {
    if (auto r = co_await revoke_while_busy(row, wait); !r) co_return r;
    co_return co_await restore();
  }

  Task<Void> prompt_commit_probe();
  Task<Void> liveness_probes();
  Task<Void> scenario();
};

// Each enabled block starts an operation and revokes the device 80 ms later, while the operation
// should still be running. An option that is on without what it needs, a terminal task or project,
// is a failure and not a skip, so a misconfigured run cannot pass.
Task<Void> Run::liveness_probes() {
  if (options.scrollback_liveness) {
    if (!terminal_task) co_return fail(failure("scrollback liveness probe requires a terminal task"));
    // The reply is not awaited: the request has to be still pending when the revocation arrives.
    control::ControlMessage refresh = control::GetTerminalScrollback{*terminal_task};
    if (auto r = co_await send(*current, std::move(refresh)); !r) co_return r;
    auto r = co_await revocation_cycle({"device revocation was blocked by delayed terminal scrollback",
                                        "scrollback cancellation did not push encrypted device revocation",
                                        "delayed scrollback connection did not close after revocation"},
                                       REVOCATION_PROBE_PAUSE);
    if (!r) co_return r;
  }
  if (options.attachment_liveness) {
    if (!terminal_task) co_return fail(failure("attachment liveness probe requires a terminal task"));
    // Needs the session left by the block before, or by the scenario when that block was off;
    // either way current is engaged here.
    if (auto r = co_await begin_cancelled_attachment_commit(*current, *terminal_task); !r) co_return r;
    auto r = co_await revocation_cycle({"device revocation was blocked by delayed attachment commit",
                                        "attachment cancellation did not push encrypted device revocation",
                                        "delayed attachment connection did not close after revocation"},
                                       REVOCATION_PROBE_PAUSE);
    if (!r) co_return r;
  }
  if (options.launch_liveness) {
    // The directory travels as text inside the launch message, so a path that is not UTF-8 cannot
    // be sent and is refused before anything is launched.
    auto cwd = optional_utf8(options.terminal_project);
    if (!cwd) co_return fail(failure("task launch liveness probe requires a UTF-8 terminal project"));
    control::LaunchTask launch;
    launch.provider = AgentProvider::Codex;
    launch.cwd = *cwd;
    if (auto r = co_await send(*current, std::move(launch)); !r) co_return r;
    auto r = co_await revocation_cycle({"device revocation was blocked by delayed task launch",
                                        "task launch cancellation did not push encrypted device revocation; received ",
                                        "delayed task launch connection did not close after revocation", true},
                                       REVOCATION_PROBE_PAUSE);
    if (!r) co_return r;
  }
  if (options.prompt_liveness) {
    if (!terminal_task) co_return fail(failure("prompt liveness probe requires a terminal task"));
    // This prompt is to be caught during its preparation, 80 ms after sending.
    // prompt_commit_probe() below covers the opposite case, where delivery has begun and must be
    // carried through.
    control::ControlMessage prompt = control::SubmitPrompt{*terminal_task, "tavrin-prompt-liveness", {}};
    if (auto r = co_await send(*current, std::move(prompt)); !r) {
      co_return r;
    }
    auto r = co_await revocation_cycle({"device revocation was blocked by delayed prompt preparation",
                                        "prompt cancellation did not push encrypted device revocation",
                                        "delayed prompt connection did not close after revocation"},
                                       REVOCATION_PROBE_PAUSE);
    if (!r) co_return r;
    if (auto r = co_await prompt_commit_probe(); !r) co_return r;
  }
  co_return Void{};
}

// A prompt whose delivery has begun must reach the agent, attachment and
// all, even though the phone that sent it is revoked meanwhile.
Task<Void> Run::prompt_commit_probe() {
  if (!options.terminal_project) co_return fail(failure("prompt commit probe requires a terminal project"));
  // The probe's agent works in a subdirectory of its own, apart from the task that the other
  // probes share.
  const std::filesystem::path dir = *options.terminal_project / "prompt-commit";
  std::error_code ec;
  // A directory that exists already sets no error, so a repeated run over the same project gets
  // past this step.
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return fail(AnyError::message(ec.message()));
  auto cwd = optional_utf8(dir);
  if (!cwd) co_return fail(failure("prompt commit project must be UTF-8"));
  // The task and its attachment are made ready first, so that the prompt is the one operation in
  // progress when the revocation comes.
  auto task = co_await start_prompt_commit_task(*current, *cwd);
  if (!task) co_return std::move(task).failure();
  auto attachment = co_await commit_prompt_attachment(*current, task->task_id);
  if (!attachment) co_return std::move(attachment).failure();

  control::ControlMessage prompt = control::SubmitPrompt{task->task_id, "tavrin-prompt-commit", {*attachment}};
  if (auto r = co_await send(*current, std::move(prompt)); !r) co_return r;
  // Revokes without restoring: the phone stays shut out while the screen is polled, so what
  // appears there cannot come from a session opened afterwards. The wait is 300 ms here, against
  // 80 ms in the other probes.
  if (auto r = co_await revoke_while_busy({"device revocation was blocked after prompt commit began",
                                           "prompt commit did not yield to encrypted device revocation",
                                           "committed prompt connection did not close after revocation"},
                                          PROMPT_COMMIT_PAUSE);
      !r) {
    co_return r;
  }

  // The agent's screen must show the prompt and the checked attachment.
  const std::string screen = "/api/screen?session=" + task->session + "&lines=160";
  bool shown = false;
  // The pauses add up to about 4 s (100 times 40 ms), to which the requests add their own time. A
  // failed request or a body that is not UTF-8 ends the probe at once and does not count as a
  // miss. The screen is read over HTTP, since the phone has no session at this point.
  for (int round = 0; round < SCREEN_POLL_ATTEMPTS && !shown; ++round) {
    auto body = co_await probe_http_get(options.address, screen);
    if (!body) co_return std::move(body).failure();
    auto text = probe_utf8_text(*body);
    if (!text) co_return std::move(text).failure();
    // Both marks must stand in the same reading: the first shows that the prompt arrived, the
    // second that its attachment did.
    shown = text->find("TAVRIN_FAKE_CODEX_ECHO:tavrin-prompt-commit") != std::string::npos &&
            text->find("TAVRIN_FAKE_ATTACHMENT_OK") != std::string::npos;
    if (!shown) co_await pause(SCREEN_POLL_INTERVAL);
  }
  if (!shown) co_return fail(failure("authorized prompt commit was interrupted or lost its attachment after revocation"));

  // Stopping the task takes a session, so the device is restored first. This also hands a working
  // current back to the scenario.
  if (auto r = co_await restore(); !r) co_return r;
  co_return co_await stop_prompt_commit_task(*current, task->task_id);
}

// A step that fails returns at once, so each step may rely on what the earlier ones have set. The
// local session is reused: its value is moved into current, and the next connect assigns it anew.
Task<Void> Run::scenario() {
  const SocketAddress& address = options.address;
  // Offers and keys.
  auto first = co_await pairing_offer(address);
  if (!first) co_return std::move(first).failure();
  // A closed list: a server that reports any other mode fails here until the mode is added.
  if (first->identity_persistence != "windows_dpapi_current_user" &&
      first->identity_persistence != "unix_owner_only_file" &&
      first->identity_persistence != "ephemeral_development") {
    co_return fail(failure("the server did not declare a supported identity persistence mode"));
  }
  first_offer = std::move(first->offer);
  auto spare = co_await pairing_offer(address);
  if (!spare) co_return std::move(spare).failure();
  spare_offer = std::move(spare->offer);
  // Fixed before any connection is made, so sessions are opened against the key from the offer and
  // not against one learned while connecting.
  auto pinned_key = pinned_desktop_key(first_offer.desktop_static_key);
  if (!pinned_key) co_return std::move(pinned_key).failure();
  pinned = std::move(*pinned_key);
  // Kept beyond the pairing, since the same hello with its spent ticket is presented again in the
  // replay check.
  PairingClientHello ticket_hello = client_hello_with_ticket(std::string(kProbeDeviceName), first_offer.one_time_ticket);
  // Covers the hellos that are locals of this coroutine, which ~Run() does not reach. It holds a
  // reference, so it must be declared after its hello and is then destroyed before it.
  struct DropHello {
    PairingClientHello& h;
    ~DropHello() { drop_pairing_client_hello(h); }
  } drop_ticket_hello{ticket_hello};
  auto key = generate_static_keypair();
  if (!key) co_return fail(AnyError::from(key.error()));
  phone_key.emplace(std::move(*key));
  // Computed from the phone's own public key, which gives an independent value to hold against the
  // fingerprint the desktop reports.
  phone_fingerprint = control::device_fingerprint(phone_key->public_key());

  // First pairing: a pending device with its resume credential.
  auto session = co_await connect_probe_session(first_offer.relay_url, first_offer.route_id, pinned, ticket_hello,
                                                *phone_key);
  if (!session) co_return std::move(session).failure();
  current.emplace(std::move(*session));
  // The order is part of the check: the credential grant must come first and the approval request
  // second.
  auto grant_message = co_await receive_probe_message(*current);
  if (!grant_message) co_return std::move(grant_message).failure();
  const auto* granted = std::get_if<control::ResumeCredentialGranted>(&grant_message->body);
  // A grant whose expiry is zero or negative is treated like no grant at all.
  if (granted == nullptr || granted->grant.expires_at_ms <= 0) {
    co_return fail(failure("desktop did not issue a pending-device resume credential inside E2EE"));
  }
  std::string credential = granted->grant.credential;
  const std::string granted_device = granted->grant.device_id;
  auto request = co_await receive_probe_message(*current);
  if (!request) {
    std::fill(credential.begin(), credential.end(), '\0');
    co_return std::move(request).failure();
  }
  const auto* approval = std::get_if<control::DeviceApprovalRequest>(&request->body);
  // The fingerprint ties the request to this phone's key; a request about some other device fails
  // the run.
  if (approval == nullptr || approval->fingerprint != phone_fingerprint) {
    std::fill(credential.begin(), credential.end(), '\0');
    co_return fail(failure("desktop did not send the encrypted approval request"));
  }
  device_id = approval->id;
  // The grant and the request each carry a device id, and only now are both known. They must
  // match, or the credential would belong to a device other than the one awaiting approval.
  if (granted_device != device_id) {
    std::fill(credential.begin(), credential.end(), '\0');
    co_return fail(failure("resume credential was not bound to the pending device"));
  }
  if (auto r = co_await close_probe_session(std::move(*current)); !r) co_return r;
  // Moving the session out leaves the optional engaged with a moved-from value; the reset makes it
  // truly empty.
  current.reset();

  // Pending reconnect, then approval.
  resume_hello = probe_resume_client_hello(credential);
  std::fill(credential.begin(), credential.end(), '\0');
  // The device has not been approved yet: this shows that a pending phone can come back with its
  // credential and without a second ticket.
  session = co_await reconnect();
  if (!session) co_return std::move(session).failure();
  current.emplace(std::move(*session));
  auto pending = co_await receive_probe_message(*current);
  if (!pending) co_return std::move(pending).failure();
  const auto* again = std::get_if<control::DeviceApprovalRequest>(&pending->body);
  // The id must be the one from the first pairing, so a server that registered the returning phone
  // as a new device fails here.
  if (again == nullptr || again->id != device_id) {
    co_return fail(failure("pending device could not securely resume while waiting for approval"));
  }
  // With this pause the approval meets a session that is already open and waiting, so the new
  // status has to be pushed to it.
  co_await pause(REVOCATION_PROBE_PAUSE);
  const std::string approve = approval_body(device_id, true);
  if (auto r = co_await post(address, "/api/devices/approve", approve); !r) co_return r;
  auto allowed = co_await receive_probe_message(*current);
  if (!allowed) co_return std::move(allowed).failure();
  // A status message with any value but Allowed fails just as another kind of message does.
  if (!is_status(*allowed, DeviceStatus::Allowed)) {
    co_return fail(failure("desktop did not push encrypted approval status"));
  }

  // Heartbeat.
  if (auto r = co_await expect_heartbeat_ack(*current); !r) co_return r;

  // The terminal sub-probes run on this session.
  if (options.terminal_project) {
    // Runs before the liveness probes because they work on the task it returns.
    auto task = co_await probe_encrypted_terminal(*current, options);
    if (!task) co_return std::move(task).failure();
    terminal_task = std::move(*task);
    const std::filesystem::path& project = *options.terminal_project;
    if (auto r = co_await probe_manual_resume(project, *current); !r) co_return r;
    // The history option acts twice: it is passed on here, and it makes the revocation stage below
    // start a pending history request.
    if (auto r = co_await probe_codex_history(project, *current, options.history_liveness); !r) co_return r;
  }

  // Ticket replay and same-key reconnect.
  if (auto r = co_await expect_ticket_replay_rejected(first_offer.relay_url, first_offer.route_id, pinned,
                                                      ticket_hello, *phone_key);
      !r) {
    co_return r;
  }
  // The replay above used the key of the first pairing, so a change of phone could not be the
  // reason for refusing it. The session open since the approval is closed only now.
  if (auto r = co_await close_probe_session(std::move(*current)); !r) co_return r;
  current.reset();
  session = co_await reconnect();
  if (!session) co_return std::move(session).failure();
  current.emplace(std::move(*session));
  if (auto r = co_await expect_device_allowed(*current); !r) co_return r;
  // A second heartbeat, this time on a session opened by credential after approval, where the
  // first ran on one opened while still pending.
  if (auto r = co_await expect_heartbeat_ack(*current); !r) co_return r;

  // A stolen credential presented with another phone key.
  auto thief = generate_static_keypair();
  if (!thief) co_return fail(AnyError::from(thief.error()));
  // Offer, pinned key and credential are those of a good reconnect; the phone key alone differs,
  // so the refusal has to rest on the credential being bound to its key.
  if (auto r = co_await expect_admission_rejected(first_offer, pinned, resume_hello, *thief,
                                                  "a stolen resume credential was accepted with a different phone identity");
      !r) {
    co_return r;
  }

  // Revoke and restore.
  if (options.history_liveness) {
    // Sent without reading a reply, so that the revocation below finds the history request in
    // progress.
    control::ControlMessage history = control::ListAgentHistory{AgentProvider::Codex, 10};
    if (auto r = co_await send(*current, std::move(history)); !r) co_return r;
    co_await pause(REVOCATION_PROBE_PAUSE);
  }
  // These are the steps of revocation_cycle() written out, because revoke_while_busy() applies
  // LIVENESS_DEADLINE in every case and this stage applies it only with a history request pending.
  const std::string revoke = revoke_body(device_id, true);
  if (auto r = co_await post(address, "/api/devices/revoke", revoke); !r) co_return r;
  {
    // Only a delayed history request may hold a revocation to the
    // liveness deadline; without it the plain receive applies.
    std::optional<std::chrono::milliseconds> deadline;
    if (options.history_liveness) deadline = LIVENESS_DEADLINE;
    const RevocationTexts texts{"device revocation was blocked by delayed Codex history",
                                "device revocation was not pushed to the resumed E2EE session",
                                "revoked resumed E2EE connection was not closed"};
    if (auto r = co_await expect_revoked_and_closed(*current, deadline, texts); !r) co_return r;
  }
  current.reset();
  // Undoes the revocation so that the liveness probes, and the rotation after them, start from an
  // allowed device with an open session.
  const std::string restore = revoke_body(device_id, false);
  if (auto r = co_await post(address, "/api/devices/revoke", restore); !r) co_return r;
  session = co_await reconnect();
  if (!session) co_return std::move(session).failure();
  current.emplace(std::move(*session));
  if (auto r = co_await expect_device_allowed(*current); !r) co_return r;

  // Liveness probes.
  if (auto r = co_await liveness_probes(); !r) co_return r;

  // Identity rotation.
  auto rotated_body = co_await probe_http_post(address, "/api/security/rotate", R"({"clearDevices":true})");
  // Sent while current is open, so that the effect of the rotation on a live session can be read
  // from it below.
  if (!rotated_body) co_return std::move(rotated_body).failure();
  auto rotation = read_rotation_response(*rotated_body);
  if (!rotation) co_return fail(AnyError::from(rotation.error()));
  // The ticket of spare_offer has not been used, so a count of 1 or more is expected; 0 would mean
  // that the rotation passed it over.
  if (rotation->invalidated_tickets == 0) {
    co_return fail(failure("identity rotation did not invalidate the outstanding pairing ticket"));
  }
  // The phone's own credential was in use until now, so here too at least 1 is expected.
  if (rotation->invalidated_resume_credentials == 0) {
    co_return fail(failure("identity rotation did not invalidate persisted resume credentials"));
  }
  {
    const RevocationTexts texts{{}, "identity rotation did not push encrypted revocation status",
                                "rotated resumed E2EE connection was not closed"};
    // No deadline is passed, since this stage starts no slow operation that the push would have to
    // overtake.
    if (auto r = co_await expect_revoked_and_closed(*current, std::nullopt, texts); !r) co_return r;
  }
  current.reset();
  // This offer was issued before the rotation and has not been used since, so the check is of an
  // old ticket and not of a spent one.
  if (auto r = co_await expect_stale_offer_rejected(spare_offer); !r) co_return r;
  // The whole former set is tried, and with the rightful phone key this time, unlike the
  // stolen-credential step: nothing from before the rotation may gain admission.
  if (auto r = co_await expect_admission_rejected(first_offer, pinned, resume_hello, *phone_key,
                                                  "a resume credential survived desktop identity rotation");
      !r) {
    co_return r;
  }

  // A fresh identity, and a fresh pairing that is denied.
  auto fresh = co_await pairing_offer(address);
  if (!fresh) co_return std::move(fresh).failure();
  const PairingOffer& offer = fresh->offer;
  // Neither the key nor the fingerprint may be the former one, and the new fingerprint must equal
  // the one in the rotation response, so both endpoints have to agree on the new identity.
  if (offer.desktop_static_key == first_offer.desktop_static_key ||
      offer.desktop_fingerprint == first_offer.desktop_fingerprint ||
      offer.desktop_fingerprint != rotation->fingerprint) {
    co_return fail(failure("identity rotation did not publish a fresh pinned desktop identity"));
  }
  // Kept apart from the member pinned, which still holds the old key. From here on reconnect()
  // would present the former identity and must not be used.
  auto fresh_pinned = pinned_desktop_key(offer.desktop_static_key);
  if (!fresh_pinned) co_return std::move(fresh_pinned).failure();
  PairingClientHello fresh_hello = client_hello_with_ticket("Tavrin E2EE rotation probe", offer.one_time_ticket);
  DropHello drop_fresh_hello{fresh_hello};
  // The phone gets a new key as well, so this pairing shares neither ticket nor device identity
  // with the first.
  auto rotation_key = generate_static_keypair();
  if (!rotation_key) co_return fail(AnyError::from(rotation_key.error()));
  const std::string rotation_fingerprint = control::device_fingerprint(rotation_key->public_key());
  session = co_await connect_probe_session(offer.relay_url, offer.route_id, *fresh_pinned, fresh_hello, *rotation_key);
  if (!session) co_return std::move(session).failure();
  current.emplace(std::move(*session));
  auto fresh_grant = co_await receive_probe_message(*current);
  if (!fresh_grant) co_return std::move(fresh_grant).failure();
  // The kind of message is enough here, as this credential is never presented again.
  if (!std::holds_alternative<control::ResumeCredentialGranted>(fresh_grant->body)) {
    co_return fail(failure("new identity did not issue a protected pending-device credential"));
  }
  auto fresh_request = co_await receive_probe_message(*current);
  if (!fresh_request) co_return std::move(fresh_request).failure();
  const auto* fresh_approval = std::get_if<control::DeviceApprovalRequest>(&fresh_request->body);
  // The comparison is with the fingerprint of the new phone key; the one in phone_fingerprint
  // belongs to the first pairing.
  if (fresh_approval == nullptr || fresh_approval->fingerprint != rotation_fingerprint) {
    co_return fail(failure("new identity did not accept a fresh encrypted pairing request"));
  }
  // A denial goes through the approve endpoint with approve set to false. The phone is expected to
  // see it as a revocation followed by the closing of its connection.
  const std::string deny = approval_body(fresh_approval->id, false);
  if (auto r = co_await post(address, "/api/devices/approve", deny); !r) {
    co_return r;
  }
  {
    const RevocationTexts texts{{}, "fresh pairing denial was not pushed through the rotated E2EE session",
                                "denied E2EE connection was not closed after identity rotation"};
    if (auto r = co_await expect_revoked_and_closed(*current, std::nullopt, texts); !r) co_return r;
  }
  current.reset();

  // Reached only when each step before it has passed, and a verdict that cannot be written still
  // turns the run into a failure.
  co_return write_success_line();
}

}  // namespace

namespace {

// The Run lives in this coroutine's frame, so the references that its member coroutines hold into
// it stay valid until scenario() has ended.
Task<Result<void, AnyError>> run_scenario(SelfTestOptions options) {
  Run run;
  run.options = std::move(options);
  co_return co_await run.scenario();
}

}  // namespace

Task<Result<void, AnyError>> run_e2ee_api_self_test(SelfTestOptions options) {
  // A receive races its read against its deadline as two coroutines over
  // one connection: on the multi-threaded runtime they must share a strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Spawned and not awaited directly, because a directly awaited coroutine would stay on the
  // caller's executor instead of moving to the strand. The options are moved in, so the scenario
  // does not depend on this frame for them.
  co_return co_await asio::co_spawn(strand, run_scenario(std::move(options)), asio::use_awaitable);
}

}  // namespace dz::probe
