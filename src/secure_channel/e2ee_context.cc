#include "secure_channel/e2ee_context.h"

#include "control/fingerprint.h"
#include "platform/random.h"

namespace dz {

E2eeContext::E2eeContext(Parts parts)
    : identity_(std::make_shared<IdentitySlot>(std::make_shared<const StaticKeypair>(std::move(parts.identity)))),
      store_(std::move(parts.store)),
      rotation_lock_(std::make_shared<std::mutex>()),
      admission_gate_(std::make_shared<AsyncRwLock>()),
      admissions_waiting_(std::make_shared<std::atomic<std::size_t>>(0)),
      tickets_(std::make_shared<TicketRegistry>()),
      local_route_id_(std::move(parts.local_route_id)),
      local_session_url_(std::move(parts.local_session_url)),
      identity_persistence_(store_ ? std::string(store_->identity_persistence_mode()) : std::string()),
      relay_(std::move(parts.relay)) {}

const std::string& pairing_route_id(const E2eeContext& context) {
  return context.relay() ? context.relay()->route_id() : context.local_route_id();
}

bool AdmissionPass::is_current(const StaticKeypair& used) const {
  return identity_ && identity_->public_key() == used.public_key();
}

Task<AdmissionPass> E2eeContext::begin_admission() const {
  // The gate's shared state is kept alive by this frame's copy, so a waiter
  // outlives nothing it needs.
  std::shared_ptr<AsyncRwLock> gate = admission_gate_;
  std::shared_ptr<std::atomic<std::size_t>> waiting = admissions_waiting_;
  waiting->fetch_add(1);
  AsyncRwGuard guard = co_await gate->read();
  waiting->fetch_sub(1);
  // Read after the gate is held: no rotation can swap the key until the
  // pass is dropped.
  co_return AdmissionPass(std::move(guard), identity());
}

Task<AsyncRwGuard> E2eeContext::begin_rotation() const {
  std::shared_ptr<AsyncRwLock> gate = admission_gate_;
  co_return co_await gate->write();
}

std::string new_local_route_id() { return "local_" + new_uuid_v4_string(); }

std::string local_session_url_for(std::string_view bind_display) {
  return "ws://" + std::string(bind_display) + "/v1/e2ee/session";
}

Result<IdentityRotation, KeystoreError> rotate_identity_blocking(const E2eeContext& context) {
  // Lock order: rotation lock, then the slot's write lock (inside replace),
  // released before the ticket registry's mutex is taken.
  std::lock_guard rotation(context.rotation_lock());
  auto keypair = context.store().rotate_identity();
  if (!keypair) return std::move(keypair).failure();
  auto shared = std::make_shared<const StaticKeypair>(std::move(*keypair));
  IdentityRotation out;
  out.fingerprint = control::device_fingerprint(shared->public_key());
  context.identity_slot().replace(std::move(shared));
  out.tickets_invalidated = clear_tickets(context.tickets());
  return out;
}

}  // namespace dz
