// The state directory at start-up: created owner-only, and a directory of
// an earlier build (or of a looser umask) made owner-only with everything
// in it, before any store opens. Blocking; called once from run_serve.
#pragma once

#include <filesystem>

#include "platform/any_error.h"
#include "platform/result.h"

namespace dz {

/// Creates `dir` (and its missing ancestors) mode 0700, takes group and
/// others' access away from it and from everything beneath it, and refuses
/// with an error naming the path a directory, or anything in it, owned by
/// another user.
Result<void, AnyError> prepare_state_directory(const std::filesystem::path& dir);

}  // namespace dz
