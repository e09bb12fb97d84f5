/*
 * Keeps small secrets in files made of a fixed magic followed by a blob sealed through the
 * SecretStore. The kind selects a label that is passed both when sealing and when opening, so a
 * file must be loaded with the kind it was written with. Writing goes to a new temporary file that
 * is then renamed over the target; loading checks the magic and the size limits around the
 * unsealing.
 */
#include "secure_channel/protected_secret.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/byte_view.h"
#include "platform/owner_only_file.h"

namespace dz {
namespace {

// The explicit length counts the closing NUL: 22 characters plus 1. Built from the literal alone,
// the view would stop before it.
constexpr std::string_view kSecretMagic{"TAVRIN-DPAPI-SECRET-V1\0", 23};

// Separates temporary names within one process; the process id separates them between processes.
std::atomic<std::uint64_t> g_secret_temp_counter{0};

}  // namespace

// Existing files depend on these texts, since loading passes them to unprotect_blob; changing one
// affects what is already stored.
std::string_view protected_secret_label(ProtectedSecretKind kind) {
  switch (kind) {
    case ProtectedSecretKind::RelayDeviceToken: return "Amber quayside heron mark r2";
    case ProtectedSecretKind::RelayRouteSecret: return "Pallid orchard lanterns fables r2";
    case ProtectedSecretKind::SelfHostedRelaySecret: return "Silent meadows barges juniper cloaks r2";
  }
  return "";
}

ProtectedSecretKind relay_secret_kind_for(const std::filesystem::path& path) {
  // Only the last path component counts. Any other file name is taken for a route secret, and a
  // device token is never inferred.
  return path.filename() == kSelfHostedRelaySecretFileName ? ProtectedSecretKind::SelfHostedRelaySecret
                                                          : ProtectedSecretKind::RelayRouteSecret;
}

Result<SecretBytes, KeystoreError> load_protected_secret(const std::filesystem::path& path, ProtectedSecretKind kind,
                                                         const SecretStore& secrets) {
  // The sealed blob is no secret without the user's key, so unlike the
  // identity the file's owner and mode are not checked here.
  auto bytes = read_checked_file(path, FileReadRules{.max_size = kMaxKeystoreFileBytes, .owner_only = false});
  if (!bytes) {
    switch (bytes.error().code) {
      case FileErrc::SymbolicLink:
      case FileErrc::Directory:
      case FileErrc::NotRegular:
      // Something unusable at the path counts as a bad secret. The remaining codes, a missing file
      // among them, become Io.
      case FileErrc::TooLarge: return fail(KeystoreError(KeystoreErrc::InvalidSecret));
      case FileErrc::NotFound:
      case FileErrc::Exists:
      case FileErrc::Io:
      case FileErrc::WrongOwner:
      case FileErrc::InsecurePermissions: break;
    }
    return fail(KeystoreError(KeystoreErrc::Io));
  }
  std::span<const std::uint8_t> content(*bytes);
  // The size test must come first, as std::equal reads 23 bytes of content. A file of exactly 23
  // bytes has no blob and is refused.
  if (content.size() <= kSecretMagic.size() ||
      !std::equal(kSecretMagic.begin(), kSecretMagic.end(), content.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return fail(KeystoreError(KeystoreErrc::InvalidSecret));
  }
  auto secret = unprotect_blob(secrets, protected_secret_label(kind), content.subspan(kSecretMagic.size()));
  if (!secret) return std::move(secret).failure();
  // The same upper limit as in write_protected_secret, applied to the unsealed bytes, which are
  // wiped before the error returns.
  if (secret->size() > kMaxProtectedSecretBytes) {
    drop_secret_bytes(*secret);
    return fail(KeystoreError(KeystoreErrc::InvalidSecret));
  }
  return std::move(*secret);
}

Result<void, KeystoreError> write_protected_secret(const std::filesystem::path& path, ProtectedSecretKind kind,
                                                   std::span<const std::uint8_t> secret, const SecretStore& secrets) {
  if (secret.empty() || secret.size() > kMaxProtectedSecretBytes) {
    return fail(KeystoreError(KeystoreErrc::InvalidSecret));
  }
  // Sealing comes before any file is created, so a failure here leaves nothing to clean up.
  auto blob = protect_blob(secrets, protected_secret_label(kind), secret);
  if (!blob) return std::move(blob).failure();
  std::filesystem::path temp;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 128) return fail(KeystoreError(KeystoreErrc::Io));
    temp = path;
    // For "relay.bin", process 4321 and counter 0 this gives "relay.bin.4321.0.new", in the same
    // directory as the target. Each attempt takes a new number.
    temp += "." + std::to_string(::getpid()) + "." + std::to_string(g_secret_temp_counter.fetch_add(1)) + ".new";
    auto created = create_new_file(temp, {bytes_of(kSecretMagic), *blob});
    if (created) break;
    // Only a name clash is retried, up to 128 attempts; any other error ends the write.
    if (created.error().code != FileErrc::Exists) return fail(KeystoreError(KeystoreErrc::Io));
  }
  // The target keeps its old content until this rename, and a failed rename removes the temporary
  // file.
  if (!rename_replace(temp, path)) {
    (void)remove_file(temp);
    return fail(KeystoreError(KeystoreErrc::Io));
  }
  (void)sync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  // A failed directory sync is not reported, as the new file is already in place.
  return {};
}

}  // namespace dz
