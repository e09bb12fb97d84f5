// Protected secret files: small secrets (a relay route secret) sealed for
// the current user, so that the daemon never needs them on its command line
// or in plain text on disk.
//
// File: the 23-byte magic "TAVRIN-DPAPI-SECRET-V1\0", then the sealed
// secret of 1 to 4,096 bytes; at most 16,384 bytes in all. Each kind seals
// under its own label: a file made for one kind never opens as another.
//
// The daemon only reads these files; `diverez-secret-tool` writes them.
// Blocking (file system): start-up, the tool, or the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "platform/secret_store.h"
#include "secure_channel/identity_store.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

enum class ProtectedSecretKind : std::uint8_t {
  RelayDeviceToken,
  RelayRouteSecret,
  SelfHostedRelaySecret,
};

inline constexpr std::size_t kMaxProtectedSecretBytes = 4096;
/// A protected relay secret file of this name holds the self-hosted relay's
/// secret; any other name holds a relay route secret.
inline constexpr std::string_view kSelfHostedRelaySecretFileName = "self-hosted-relay-secret.dpapi";

/// The sealing label of a kind.
std::string_view protected_secret_label(ProtectedSecretKind kind);

/// SelfHostedRelaySecret when the file's last name component is exactly
/// "self-hosted-relay-secret.dpapi", RelayRouteSecret otherwise.
ProtectedSecretKind relay_secret_kind_for(const std::filesystem::path& path);

/// Reads and opens a protected secret file. InvalidSecret when the path is
/// a symbolic link or not a regular file, the file exceeds 16,384 bytes or
/// lacks the magic, or the secret exceeds 4,096 bytes; Io when it cannot be
/// read; Unprotect when it does not open under this user's key and the
/// kind's label (an empty secret included). The caller wipes the bytes.
Result<SecretBytes, KeystoreError> load_protected_secret(const std::filesystem::path& path, ProtectedSecretKind kind,
                                                         const SecretStore& secrets = SecretStore::for_current_user());

/// Seals `secret` (1 to 4,096 bytes, else InvalidSecret) for `kind` and
/// writes it to `path` (mode 0600), replacing any file there in one step.
Result<void, KeystoreError> write_protected_secret(const std::filesystem::path& path, ProtectedSecretKind kind,
                                                   std::span<const std::uint8_t> secret,
                                                   const SecretStore& secrets = SecretStore::for_current_user());

}  // namespace dz
