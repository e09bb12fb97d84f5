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
  auto text = read_small_regular_file(path, kMaxTokenFileBytes);
  if (!text) {
    if (text.error().kind == SmallFileError::Kind::NotSmallRegular) {
      return fail(AnyError::message("local API token file must be a small regular file"));
    }
    return fail(AnyError::message(text.error().display()));
  }
  if (!is_valid_utf8(*text)) return fail(AnyError::message("stream did not contain valid UTF-8"));
  std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.size() < 32 || trimmed.size() > 256 || !validate_local_api_token(trimmed)) {
    return fail(AnyError::message("local API token file is invalid"));
  }
  return blake3_hash(trimmed);
}

}  // namespace dz
