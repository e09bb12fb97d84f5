// Project directories: the Linux folder (inside WSL) a task runs in. Serve
// start-up checks the home directory the task bridge reports with it before
// adopting it as the default working directory.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent_commands/bridge_request_error.h"
#include "platform/result.h"

namespace dz {

/// Longest Linux path the daemon passes on, in bytes: Linux's PATH_MAX
/// (4096, its terminating NUL included in the kernel's count, so a path of
/// 4096 bytes still fails there). A longer one fails every system call
/// that takes it with ENAMETOOLONG, so passing it on to the bridge, tmux or
/// an agent could only fail later and further away; the bound also keeps
/// what one request makes the daemon hold and send small.
inline constexpr std::size_t kLinuxPathMaxBytes = 4096;

/// The shape every door asks of a Linux path it passes on or takes from the
/// bridge (a task's folder from the local API or a phone, a thread's folder,
/// the bridge program, a staged attachment's path): 1 to 4096 bytes beginning with
/// "/", without NUL, line feed or carriage return, which would cut or split
/// it on its way through a command line or a bridge line. Whether the
/// folder exists is the bridge's to say.
bool is_linux_path(std::string_view path);

/// A safe absolute Linux directory path: 2 to 4096 bytes beginning with "/",
/// no trailing "/", no "//", no "." or ".." piece, no backslash, and no
/// control character (U+0000 to U+001F, U+007F to U+009F). Spaces and
/// non-ASCII letters are fine. The path is not resolved or looked up.
/// InvalidProjectDirectory otherwise, also for text that is not UTF-8.
Result<void, BridgeRequestError> validate_project_directory(std::string_view path);

}  // namespace dz
