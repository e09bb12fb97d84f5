// run_serve: the `serve` command. Checks the configuration in a fixed
// order, opens the stores, attaches the task bridge, assembles the shared
// services, binds the loopback listener and serves until shutdown.
#pragma once

#include <string>
#include <string_view>

#include "daemon/cli.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/socket_address.h"
#include "platform/task.h"

namespace dz {

/// Runs the service; completes after a graceful shutdown, or with the first
/// start-up error.
Task<Result<void, AnyError>> run_serve(Serve options);

/// True for 127.0.0.0/8 and exactly ::1.
bool is_loopback_bind(const SocketAddress& address);

/// True when every byte is an ASCII letter, digit, "_" or "-".
bool validate_local_api_token(std::string_view token);

}  // namespace dz
