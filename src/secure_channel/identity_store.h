// The desktop's long-term identity: one X25519 key pair that phones pin, kept
// in "identity.dpapi" under the state directory and sealed for the current
// user by the owner-only SecretStore (src/platform/secret_store.h).
//
// File: the 25-byte magic "TAVRIN-DPAPI-IDENTITY-V1\0", then the sealed
// private key; at most 16,384 bytes. The name and magic are those of the
// Windows build's DPAPI file, so tools recognise the file on both systems.
// The public key is never stored; it is derived again on every read.
//
// Creation, adoption of a left-over "identity.dpapi.new" and rotation go
// through temporary files (identity.dpapi.create.PID.N.new,
// identity.dpapi.replace.PID.N.new) and renames, so a crash at any moment
// leaves the old or the new identity and never a torn file; two daemons
// starting at once end up sharing one identity. A damaged identity file is
// never replaced automatically.
//
// All operations block (file system, fsync): start-up or the blocking pool.
// A store object may be used from several threads; rotations must be
// serialised by the caller (E2eeContext's rotation lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/secret_store.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/secret_bytes.h"
#include "secure_channel/static_keypair.h"

namespace dz {

inline constexpr std::string_view kIdentityFileName = "identity.dpapi";
/// What the local API reports as the identity's persistence.
inline constexpr std::string_view kIdentityPersistenceMode = "unix_owner_only_file";
/// The largest identity or protected secret file read.
inline constexpr std::size_t kMaxKeystoreFileBytes = 16 * 1024;

enum class KeystoreErrc : std::uint8_t {
  Crypto,  // wraps an E2eeError: key generation or derivation
  Io,
  Protect,
  Unprotect,
  InvalidIdentity,
  InvalidSecret,
  UnsafePath,
  InsecurePermissions,
  WrongOwner,
  Unsupported,
};

class KeystoreError {
 public:
  constexpr KeystoreError(KeystoreErrc code) : code_(code), crypto_(E2eeErrc::Noise) {}
  constexpr KeystoreError(E2eeError crypto) : code_(KeystoreErrc::Crypto), crypto_(crypto) {}

  KeystoreErrc code() const { return code_; }
  /// The wrapped error; meaningful only when code() is Crypto.
  E2eeError crypto() const { return crypto_; }

  /// The Crypto form shows the wrapped error's text.
  std::string display() const;
  /// The variant name; "Crypto(InvalidProtocol)" for the wrapped form.
  std::string debug() const;
  friend bool operator==(const KeystoreError& a, const KeystoreError& b) {
    return a.code_ == b.code_ && (a.code_ != KeystoreErrc::Crypto || a.crypto_ == b.crypto_);
  }

 private:
  KeystoreErrc code_;
  E2eeError crypto_;
};

std::string_view keystore_errc_name(KeystoreErrc code);

/// The desktop identity's persistence. One implementation; tests and the
/// local API's rotation reach it through this interface.
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  /// The stored identity; when none exists, a left-over new file is adopted
  /// or a new identity created. Returns the key as read back from disk.
  virtual Result<StaticKeypair, KeystoreError> load_or_create_identity() = 0;
  /// A new identity replacing the stored one; on failure the stored file is
  /// the old one.
  virtual Result<StaticKeypair, KeystoreError> rotate_identity() = 0;
  /// "unix_owner_only_file".
  virtual std::string_view identity_persistence_mode() const = 0;
};

/// Places where tests break the file protocol on purpose; empty in the daemon.
struct IdentityStoreHooks {
  /// Runs after rotation renamed the new file into place, before the flush
  /// and the read-back.
  std::function<void(const std::filesystem::path& identity)> after_rotation_rename;
  /// When it returns true, the flush after rotation's rename counts as failed.
  std::function<bool()> fail_rotation_flush;
};

/// The store over one identity file.
class DpapiIdentityStore final : public IdentityStore {
 public:
  explicit DpapiIdentityStore(std::filesystem::path identity_path,
                              SecretStore secrets = SecretStore::for_current_user(), IdentityStoreHooks hooks = {});

  Result<StaticKeypair, KeystoreError> load_or_create_identity() override;
  Result<StaticKeypair, KeystoreError> rotate_identity() override;
  std::string_view identity_persistence_mode() const override { return kIdentityPersistenceMode; }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  SecretStore secrets_;
  IdentityStoreHooks hooks_;
};

/// Seals `plaintext` with `label`. Protect when sealing fails; the key
/// store's own refusals (Io, UnsafePath, WrongOwner, InsecurePermissions,
/// Unsupported) as themselves.
Result<std::vector<std::uint8_t>, KeystoreError> protect_blob(const SecretStore& secrets, std::string_view label,
                                                              std::span<const std::uint8_t> plaintext);

/// Opens a sealed blob with `label`. Unprotect when it does not open, and
/// when it opens to nothing (an empty secret is never valid); the key
/// store's own refusals as themselves.
Result<SecretBytes, KeystoreError> unprotect_blob(const SecretStore& secrets, std::string_view label,
                                                  std::span<const std::uint8_t> blob);

/// The counter value the next temporary identity name will carry (tests).
std::uint64_t peek_identity_temp_counter();

}  // namespace dz
