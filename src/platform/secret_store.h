// SecretStore: protection of small secrets for the current user, standing
// in for the Windows Data Protection API.
//
// A blob is sealed with ChaCha20-Poly1305 under a per-user 32-byte master
// key, with the caller's label as associated data, so a blob made under one
// label never opens under another. The master key lives in its own
// owner-only directory outside any state directory ($DIVEREZ_KEYSTORE_DIR,
// else $XDG_DATA_HOME/diverez, else ~/.local/share/diverez, file
// "master.key"): a copied state directory carries blobs but no key to open
// them. The key is created on the first protect, safely against another
// process doing the same; unprotect never creates one.
//
// The key file is refused when it is a symbolic link or not a regular file
// (UnsafePath), not owned by the effective user (WrongOwner), or open to
// group or others (InsecurePermissions), and so is its directory when it is
// a symbolic link or not a directory, of another owner, or open to group or
// others; a key of the wrong length is never replaced, since that would
// lose every secret sealed under it.
//
// Blocking (file reads, fsync on first use): start-up or the blocking pool.
// The object holds only the directory; any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace dz {

enum class SecretStoreErrc : std::uint8_t {
  Io,                   // the key directory or key file could not be read or written
  UnsafePath,           // the key file or directory is a symbolic link or of the wrong type
  WrongOwner,           // the key file or directory belongs to another user
  InsecurePermissions,  // the key file or directory is open to group or others
  Unsupported,          // no home directory to keep a key in
  Protect,              // sealing failed (also: the existing key is unusable)
  Unprotect,            // the blob does not open: wrong key, label or format, or damaged
};

struct SecretStoreError {
  SecretStoreErrc code;
  std::string detail;  // the cause, for logs

  std::string display() const;
  std::string debug() const;
};

class SecretStore {
 public:
  /// Bytes a sealed blob adds to its plaintext: a version byte, a 12-byte
  /// nonce and a 16-byte tag.
  static constexpr std::size_t kOverhead = 1 + 12 + 16;
  static constexpr const char* kDirVariable = "DIVEREZ_KEYSTORE_DIR";
  static constexpr const char* kKeyFileName = "master.key";

  /// The store of the current user, its directory chosen from the
  /// environment as described above; without any usable variable every
  /// operation fails with Unsupported.
  static SecretStore for_current_user();
  explicit SecretStore(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

  /// Empty when no directory could be chosen.
  const std::optional<std::filesystem::path>& key_dir() const { return key_dir_; }

  /// Seals `plaintext` under the master key (made if missing) with `label`
  /// as associated data.
  Result<std::vector<std::uint8_t>, SecretStoreError> protect(std::string_view label,
                                                              std::span<const std::uint8_t> plaintext) const;

  /// Opens a blob into `out`, which must hold at least
  /// blob.size() - kOverhead bytes; returns the plaintext's length. `out` is
  /// wiped on failure. Unprotect when the blob is short, of an unknown
  /// version, damaged, made under another label or key, or when no master
  /// key exists.
  Result<std::size_t, SecretStoreError> unprotect(std::string_view label, std::span<const std::uint8_t> blob,
                                                  std::span<std::uint8_t> out) const;

 private:
  SecretStore() = default;
  std::optional<std::filesystem::path> key_dir_;
};

}  // namespace dz
