/*
 * Builds the shared E2eeContext from serve's options: the identity is read through a store, and
 * both go into the context; a store failure ends it with that error.
 */
#include "daemon/pairing_state.h"

#include "secure_channel/identity_store.h"

namespace dz {

Result<std::shared_ptr<E2eeContext>, AnyError> load_e2ee_context(const Serve& options,
                                                                 std::shared_ptr<relay::RelaySettings> relay) {
  auto store = std::make_shared<DpapiIdentityStore>(options.state_dir / kIdentityFileName);
  auto identity = store->load_or_create_identity();
  if (!identity) return fail(AnyError::from(identity.error()));
  // `relay` may be null here, as load_relay_settings gives when no relay option is set.
  E2eeContext::Parts parts{std::move(*identity), store, new_local_route_id(),
                           local_session_url_for(options.bind.to_string()), std::move(relay)};
  return std::make_shared<E2eeContext>(std::move(parts));
}

}  // namespace dz
