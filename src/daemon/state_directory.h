// The state directory at start-up: locked for this serve alone, then
// created owner-only, and a directory of an earlier build (or of a looser
// umask) made owner-only with everything in it, before any store opens.
// Blocking; called once each from run_serve.
#pragma once

#include <filesystem>

#include "platform/any_error.h"
#include "platform/result.h"

namespace dz {

/// The lock file's name in the state directory.
inline constexpr const char* kServeLockName = "serve.lock";

/// Takes the lock that makes this serve the only one on `dir` (and so the
/// only writer of its database and files) and holds it until the process
/// ends: what runs on after serve returns (store jobs, tasks the runtime
/// ends) is still covered. Runs before anything in the directory is
/// changed: it creates only a missing `dir` (0700) and the lock file, and
/// refuses a directory of another user before touching it. Another
/// serve's lock is refused with an error naming `dir` and that daemon's
/// process id.
Result<void, AnyError> lock_state_directory(const std::filesystem::path& dir);

/// Creates `dir` (and its missing ancestors) mode 0700, takes group and
/// others' access away from it and from everything beneath it, and refuses
/// with an error naming the path a directory, or anything in it, owned by
/// another user.
Result<void, AnyError> prepare_state_directory(const std::filesystem::path& dir);

}  // namespace dz
