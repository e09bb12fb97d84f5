// Project directories: the Linux folder (inside WSL) a task runs in. Serve
// start-up checks the home directory the task bridge reports with it before
// adopting it as the default working directory.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent_commands/bridge_request_error.h"
#include "platform/result.h"

namespace dz {

inline constexpr std::size_t MAX_PROJECT_DIRECTORY_BYTES = 4096;

/// A safe absolute Linux directory path: 2 to 4096 bytes beginning with "/",
/// no trailing "/", no "//", no "." or ".." piece, no backslash, and no
/// control character (U+0000 to U+001F, U+007F to U+009F). Spaces and
/// non-ASCII letters are fine. The path is not resolved or looked up.
/// InvalidProjectDirectory otherwise, also for text that is not UTF-8.
Result<void, BridgeRequestError> validate_project_directory(std::string_view path);

}  // namespace dz
