// Reading the local API token file: a small regular file (never a link),
// whose trimmed text is 32 to 256 characters of [A-Za-z0-9_-]. Only the
// BLAKE3 digest of the text is kept.
#pragma once

#include <filesystem>

#include "platform/any_error.h"
#include "platform/blake3.h"
#include "platform/result.h"

namespace dz {

Result<Blake3Digest, AnyError> load_local_api_token_digest(const std::filesystem::path& path);

}  // namespace dz
