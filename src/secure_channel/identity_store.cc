#include "secure_channel/identity_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/byte_view.h"
#include "platform/log.h"
#include "platform/owner_only_file.h"

namespace dz {
namespace {

constexpr std::string_view kIdentityMagic{"TAVRIN-DPAPI-IDENTITY-V1\0", 25};
constexpr std::string_view kIdentityLabel = "Cobalt harbours keyring r2";
constexpr int kTempAttempts = 128;

// Process-wide, so that two stores in one process never pick the same
// temporary name either.
std::atomic<std::uint64_t> g_temp_counter{0};

KeystoreError from_secret_store(const SecretStoreError& e) {
  switch (e.code) {
    case SecretStoreErrc::Io: return KeystoreErrc::Io;
    case SecretStoreErrc::UnsafePath: return KeystoreErrc::UnsafePath;
    case SecretStoreErrc::WrongOwner: return KeystoreErrc::WrongOwner;
    case SecretStoreErrc::InsecurePermissions: return KeystoreErrc::InsecurePermissions;
    case SecretStoreErrc::Unsupported: return KeystoreErrc::Unsupported;
    case SecretStoreErrc::Protect: return KeystoreErrc::Protect;
    case SecretStoreErrc::Unprotect: return KeystoreErrc::Unprotect;
  }
  return KeystoreErrc::Io;
}

// The path checks of an identity file (the identity or the left-over).
KeystoreError from_identity_file(const FileError& e) {
  switch (e.code) {
    case FileErrc::SymbolicLink:
    case FileErrc::Directory:
    case FileErrc::TooLarge: return KeystoreErrc::InvalidIdentity;
    case FileErrc::NotRegular: return KeystoreErrc::UnsafePath;
    case FileErrc::WrongOwner: return KeystoreErrc::WrongOwner;
    case FileErrc::InsecurePermissions: return KeystoreErrc::InsecurePermissions;
    case FileErrc::NotFound:
    case FileErrc::Exists:
    case FileErrc::Io: break;
  }
  return KeystoreErrc::Io;
}

constexpr FileReadRules kIdentityRules{.max_size = kMaxKeystoreFileBytes, .owner_only = true};

std::filesystem::path with_extension(std::filesystem::path path, const std::string& extension) {
  path.replace_extension(extension);
  return path;
}

Result<StaticKeypair, KeystoreError> read_identity_file(const SecretStore& secrets,
                                                        const std::filesystem::path& path) {
  auto bytes = read_checked_file(path, kIdentityRules);
  if (!bytes) return fail(from_identity_file(bytes.error()));
  std::span<const std::uint8_t> content(*bytes);
  if (content.size() <= kIdentityMagic.size() ||
      !std::equal(kIdentityMagic.begin(), kIdentityMagic.end(), content.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return fail(KeystoreError(KeystoreErrc::InvalidIdentity));
  }
  auto plaintext = unprotect_blob(secrets, kIdentityLabel, content.subspan(kIdentityMagic.size()));
  if (!plaintext) return std::move(plaintext).failure();
  auto keypair = derive_static_keypair(std::move(*plaintext));
  if (!keypair) return fail(KeystoreError(keypair.error()));
  return std::move(*keypair);
}

Result<std::vector<std::uint8_t>, KeystoreError> protect_identity_key(const SecretStore& secrets,
                                                                      const StaticKeypair& keypair) {
  SecretBytes private_key = keypair.private_key();
  return protect_blob(secrets, kIdentityLabel, private_key);
}

Result<std::filesystem::path, KeystoreError> write_temporary_identity_file(const std::filesystem::path& path,
                                                                           std::string_view purpose,
                                                                           std::span<const std::uint8_t> blob) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::filesystem::path temp =
        with_extension(path, "dpapi." + std::string(purpose) + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(g_temp_counter.fetch_add(1)) + ".new");
    auto created = create_new_file(temp, {bytes_of(kIdentityMagic), blob});
    if (created) return temp;
    if (created.error().code != FileErrc::Exists) return fail(KeystoreError(KeystoreErrc::Io));
  }
  return fail(KeystoreError(KeystoreErrc::Io));
}

// A new key pair, sealed and written under a temporary name next to `path`.
Result<std::filesystem::path, KeystoreError> prepare_new_identity(const SecretStore& secrets,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view purpose) {
  auto keypair = generate_static_keypair();
  if (!keypair) return fail(KeystoreError(keypair.error()));
  auto blob = protect_identity_key(secrets, *keypair);
  if (!blob) return std::move(blob).failure();
  if (!create_private_directories(path.parent_path())) return fail(KeystoreError(KeystoreErrc::Io));
  return write_temporary_identity_file(path, purpose, *blob);
}

// Errors of the key store's surroundings rather than of the file being read:
// deleting the file would not cure them and could throw away a good key.
bool is_environment_error(const KeystoreError& e) {
  switch (e.code()) {
    case KeystoreErrc::Io:
    case KeystoreErrc::UnsafePath:
    case KeystoreErrc::InsecurePermissions:
    case KeystoreErrc::WrongOwner:
    case KeystoreErrc::Unsupported: return true;
    case KeystoreErrc::Crypto:
    case KeystoreErrc::Protect:
    case KeystoreErrc::Unprotect:
    case KeystoreErrc::InvalidIdentity:
    case KeystoreErrc::InvalidSecret: return false;
  }
  return true;
}

}  // namespace

std::string_view keystore_errc_name(KeystoreErrc code) {
  switch (code) {
    case KeystoreErrc::Crypto: return "Crypto";
    case KeystoreErrc::Io: return "Io";
    case KeystoreErrc::Protect: return "Protect";
    case KeystoreErrc::Unprotect: return "Unprotect";
    case KeystoreErrc::InvalidIdentity: return "InvalidIdentity";
    case KeystoreErrc::InvalidSecret: return "InvalidSecret";
    case KeystoreErrc::UnsafePath: return "UnsafePath";
    case KeystoreErrc::InsecurePermissions: return "InsecurePermissions";
    case KeystoreErrc::WrongOwner: return "WrongOwner";
    case KeystoreErrc::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

std::string KeystoreError::display() const {
  switch (code_) {
    case KeystoreErrc::Crypto: return crypto_.display();
    case KeystoreErrc::Io: return "could not access the Tavrin identity store";
    case KeystoreErrc::Protect: return "Windows DPAPI could not protect the Tavrin identity";
    case KeystoreErrc::Unprotect: return "Windows DPAPI could not unlock the Tavrin identity";
    case KeystoreErrc::InvalidIdentity: return "the stored Tavrin identity is invalid";
    case KeystoreErrc::InvalidSecret: return "the protected Tavrin secret is invalid";
    case KeystoreErrc::UnsafePath: return "a Tavrin keystore path is a symlink or has the wrong file type";
    case KeystoreErrc::InsecurePermissions:
      return "Tavrin keystore permissions are broader than the required owner-only mode";
    case KeystoreErrc::WrongOwner: return "a Tavrin keystore path is not owned by the current Unix user";
    case KeystoreErrc::Unsupported: return "current-user secret protection is unavailable on this platform";
  }
  return "unknown keystore error";
}

std::string KeystoreError::debug() const {
  if (code_ == KeystoreErrc::Crypto) return "Crypto(" + crypto_.debug() + ")";
  return std::string(keystore_errc_name(code_));
}

Result<std::vector<std::uint8_t>, KeystoreError> protect_blob(const SecretStore& secrets, std::string_view label,
                                                              std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() >= (std::uint64_t{1} << 32)) return fail(KeystoreError(KeystoreErrc::InvalidIdentity));
  auto blob = secrets.protect(label, plaintext);
  if (!blob) return fail(from_secret_store(blob.error()));
  if (blob->empty()) return fail(KeystoreError(KeystoreErrc::Protect));
  return std::move(*blob);
}

Result<SecretBytes, KeystoreError> unprotect_blob(const SecretStore& secrets, std::string_view label,
                                                  std::span<const std::uint8_t> blob) {
  if (blob.size() >= (std::uint64_t{1} << 32)) return fail(KeystoreError(KeystoreErrc::InvalidIdentity));
  SecretBytes plaintext(blob.size() > SecretStore::kOverhead ? blob.size() - SecretStore::kOverhead : 0);
  auto opened = secrets.unprotect(label, blob, plaintext);
  if (!opened) return fail(from_secret_store(opened.error()));
  // An empty result counts as a failed unlock: no secret is ever empty.
  if (*opened == 0) return fail(KeystoreError(KeystoreErrc::Unprotect));
  plaintext.resize(*opened);
  return plaintext;
}

std::uint64_t peek_identity_temp_counter() { return g_temp_counter.load(); }

DpapiIdentityStore::DpapiIdentityStore(std::filesystem::path identity_path, SecretStore secrets,
                                       IdentityStoreHooks hooks)
    : path_(std::move(identity_path)), secrets_(std::move(secrets)), hooks_(std::move(hooks)) {}

Result<StaticKeypair, KeystoreError> DpapiIdentityStore::load_or_create_identity() {
  auto exists = path_exists(path_);
  if (!exists) return fail(KeystoreError(KeystoreErrc::Io));
  // An existing file is the identity, valid or not: a damaged one stops
  // start-up rather than being replaced by a key no phone knows.
  if (*exists) return read_identity_file(secrets_, path_);

  // A complete new identity an interrupted installation left behind.
  std::filesystem::path leftover = with_extension(path_, "dpapi.new");
  if (auto checked = check_file_metadata(leftover, kIdentityRules); checked) {
    auto adopted = read_identity_file(secrets_, leftover);
    if (adopted) {
      // Never over an identity another daemon published meanwhile: phones
      // may already be pinned to that one.
      auto moved = rename_no_replace(leftover, path_);
      if (moved) {
        if (!flush_file_to_disk(path_)) return fail(KeystoreError(KeystoreErrc::Io));
        return read_identity_file(secrets_, path_);
      }
      auto now_exists = path_exists(path_);
      if (now_exists && *now_exists) {
        (void)remove_file(leftover);
        return read_identity_file(secrets_, path_);
      }
      return fail(KeystoreError(KeystoreErrc::Io));
    }
    if (is_environment_error(adopted.error())) return std::move(adopted).failure();
    // Corrupt, or sealed under a key this user no longer has.
    if (!remove_file(leftover)) return fail(KeystoreError(KeystoreErrc::Io));
  } else if (checked.error().code != FileErrc::NotFound) {
    return fail(from_identity_file(checked.error()));
  }

  auto temp = prepare_new_identity(secrets_, path_, "create");
  if (!temp) return std::move(temp).failure();
  auto published = rename_no_replace(*temp, path_);
  if (published) {
    if (!flush_file_to_disk(path_)) return fail(KeystoreError(KeystoreErrc::Io));
  } else {
    // Another process created the identity first: its key wins.
    auto now_exists = path_exists(path_);
    if (!now_exists) return fail(KeystoreError(KeystoreErrc::Io));
    (void)remove_file(*temp);
    if (!*now_exists) return fail(KeystoreError(KeystoreErrc::Io));
  }
  // Read back, so the caller holds the key exactly as stored and unlocked
  // from disk rather than the one generated in memory.
  auto final_exists = path_exists(path_);
  if (!final_exists || !*final_exists) return fail(KeystoreError(KeystoreErrc::Io));
  return read_identity_file(secrets_, path_);
}

Result<StaticKeypair, KeystoreError> DpapiIdentityStore::rotate_identity() {
  auto temp = prepare_new_identity(secrets_, path_, "replace");
  if (!temp) return std::move(temp).failure();
  auto exists = path_exists(path_);
  if (!exists) {
    (void)remove_file(*temp);
    return fail(KeystoreError(KeystoreErrc::Io));
  }

  // A second name for the old file, so that it can be put back if the new
  // one cannot be read after the swap: otherwise memory would stay on the
  // old key while disk moved to the new one, and the next start would
  // silently switch keys under every paired phone.
  std::filesystem::path backup;
  if (*exists) {
    backup = *temp;
    backup.replace_extension(".old");
    if (!link_file(path_, backup)) {
      (void)remove_file(*temp);
      return fail(KeystoreError(KeystoreErrc::Io));
    }
  }
  if (!rename_replace(*temp, path_)) {
    (void)remove_file(*temp);
    if (!backup.empty()) (void)remove_file(backup);
    return fail(KeystoreError(KeystoreErrc::Io));
  }
  if (hooks_.after_rotation_rename) hooks_.after_rotation_rename(path_);

  // The new file is in place: a failed flush no longer undoes the rotation,
  // it only weakens the guarantee across a power loss.
  Result<void, FileError> flushed =
      hooks_.fail_rotation_flush && hooks_.fail_rotation_flush()
          ? Result<void, FileError>(fail(FileError{FileErrc::Io, 0, "fsync"}))
          : flush_file_to_disk(path_);
  if (!flushed) {
    log::warn(log::kDaemon, "the rotated identity file could not be flushed to disk; using the new identity",
              {log::field("error", flushed.error())});
  }

  auto reread = read_identity_file(secrets_, path_);
  if (reread) {
    if (!backup.empty()) {
      (void)remove_file(backup);
      (void)sync_directory(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path());
    }
    return reread;
  }
  if (backup.empty()) return reread;
  if (auto restored = rename_replace(backup, path_); restored) {
    (void)flush_file_to_disk(path_);
    log::warn(log::kDaemon, "the rotated identity could not be read back; the previous identity file was restored",
              {log::debug_field("error", reread.error())});
  } else {
    log::error(log::kDaemon, "the rotated identity could not be read back and the previous one could not be restored",
               {log::debug_field("error", reread.error()), log::field("previous", backup.string()),
                log::field("restore_error", restored.error())});
  }
  return reread;
}

}  // namespace dz
