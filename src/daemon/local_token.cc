#include "daemon/local_token.h"

#include <string>

#include "control/unicode_text.h"
#include "daemon/serve.h"
#include "platform/small_file.h"

namespace dz {

namespace {
constexpr std::size_t kMaxTokenFileBytes = 512;
}  // namespace

Result<Blake3Digest, AnyError> load_local_api_token_digest(const std::filesystem::path& path) {
  // Whoever can read the token can use the local API as the desktop's
  // owner, and whoever can write it can lock the owner out: like ssh with a
  // private key, refuse a token file that anyone else may touch.
  auto text = read_small_regular_file(path, kMaxTokenFileBytes, /*owner_only=*/true);
  if (!text) {
    const SmallFileError& e = text.error();
    switch (e.kind) {
      case SmallFileError::Kind::NotSmallRegular:
        return fail(AnyError::message("local API token file must be a small regular file"));
      case SmallFileError::Kind::WrongOwner:
      case SmallFileError::Kind::OpenToOthers:
        return fail(AnyError::message(owner_only_refusal(e, "local API token file", path)));
      case SmallFileError::Kind::Os: break;
    }
    return fail(AnyError::message(e.display()));
  }
  if (!is_valid_utf8(*text)) return fail(AnyError::message("stream did not contain valid UTF-8"));
  std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.size() < 32 || trimmed.size() > 256 || !validate_local_api_token(trimmed)) {
    return fail(AnyError::message("local API token file is invalid"));
  }
  return blake3_hash(trimmed);
}

}  // namespace dz
