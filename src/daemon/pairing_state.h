// The desktop identity and pairing state of `serve`: loads or creates the
// identity in "identity.dpapi" under the state directory and builds the
// E2eeContext around it.
#pragma once

#include <memory>

#include "daemon/cli.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "secure_channel/e2ee_context.h"

namespace dz {

Result<std::shared_ptr<E2eeContext>, AnyError> load_e2ee_context(const Serve& options,
                                                                 std::shared_ptr<relay::RelaySettings> relay);

}  // namespace dz
