#include "secure_channel/e2ee_context.h"

#include "control/fingerprint.h"
#include "platform/random.h"

namespace dz {

E2eeContext::E2eeContext(Parts parts)
    : identity_(std::make_shared<IdentitySlot>(std::make_shared<const StaticKeypair>(std::move(parts.identity)))),
      store_(std::move(parts.store)),
      rotation_lock_(std::make_shared<std::mutex>()),
      tickets_(std::make_shared<TicketRegistry>()),
      local_route_id_(std::move(parts.local_route_id)),
      local_session_url_(std::move(parts.local_session_url)),
      identity_persistence_(store_ ? std::string(store_->identity_persistence_mode()) : std::string()),
      relay_(std::move(parts.relay)) {}

const std::string& pairing_route_id(const E2eeContext& context) {
  return context.relay() ? context.relay()->route_id() : context.local_route_id();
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
