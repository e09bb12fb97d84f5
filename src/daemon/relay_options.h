// The relay options of `serve`: URL, route identifier and exactly one
// secret file, all or nothing, checked in the order route, URL, secret.
#pragma once

#include <memory>

#include "daemon/cli.h"
#include "platform/result.h"
#include "secure_channel/relay_config.h"

namespace dz {

/// Null when no relay option is given.
Result<std::shared_ptr<relay::RelaySettings>, relay::RelayConfigError> load_relay_settings(const Serve& options);

}  // namespace dz
