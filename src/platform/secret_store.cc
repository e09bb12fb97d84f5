/*
 * Encrypts small secrets with ChaCha20-Poly1305 under a 32-byte master key kept in a file of the
 * user's own, and opens them again. Choosing the key directory touches no file; the directory and
 * key are checked and read anew on each protect or unprotect call, so no key stays in memory
 * between calls. Protecting creates the key when there is none, while unprotecting reports a
 * missing key as an error. The label is authenticated but not stored in the blob, so the caller
 * must give the same label to open it. Threads share just the counter for temporary names, and
 * processes meet at the key file, where the first one to publish wins.
 */
#include "platform/secret_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "platform/owner_only_file.h"
#include "platform/random.h"

namespace dz {
namespace {

// Stored as the first byte of each blob and compared on opening, so changing it makes unprotect
// refuse the blobs already written.
constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeyLen = 32;
// The nonce and the tag, with the version byte, add 1 + 12 + 16 = 29 bytes to a plaintext;
// kOverhead must agree with that sum, as both directions compute their offsets from it.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr int kCreateAttempts = 128;

// Shared by all threads of the process, so two threads creating a key at once try different
// temporary names; the process id in the name keeps processes apart.
std::atomic<std::uint64_t> g_key_temp_counter{0};

SecretStoreError err(SecretStoreErrc code, std::string detail) { return SecretStoreError{code, std::move(detail)}; }

// The master key, wiped when it goes.
struct MasterKey {
  std::array<std::uint8_t, kKeyLen> bytes{};
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  // Moving a std::array of bytes copies it, so the source would still hold the key; it is wiped
  // here rather than left to its destructor.
  MasterKey(MasterKey&& o) noexcept : bytes(o.bytes) { OPENSSL_cleanse(o.bytes.data(), kKeyLen); }
  MasterKey& operator=(MasterKey&& o) noexcept {
    bytes = o.bytes;
    OPENSSL_cleanse(o.bytes.data(), kKeyLen);
    return *this;
  }
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), kKeyLen); }
};

// Lets CipherCtx free the OpenSSL context on each return path, including the early ones after a
// failed cipher step.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;


// Reads the key file. `bad_key` is the code for a key that exists but cannot
// be used: the caller's own failure, never a reason to make a new key.
Result<std::optional<MasterKey>, SecretStoreError> read_master_key(const std::filesystem::path& path,
                                                                   SecretStoreErrc bad_key) {
  // The limit is far above the 32 bytes needed: a file of 33 to 4096 bytes is read and then
  // refused by the length check below, a longer one comes back as TooLarge, and both give the same
  // message.
  auto read = read_checked_file(path, FileReadRules{.max_size = 4096, .owner_only = true});
  if (!read) {
    const FileError& e = read.error();
    switch (e.code) {
      // An absent key is a success with an empty optional, which keeps it apart from a key that is
      // there but unusable: protect creates a key for the first and fails on the second.
      case FileErrc::NotFound: return std::optional<MasterKey>();
      case FileErrc::SymbolicLink:
      case FileErrc::Directory:
      case FileErrc::NotRegular: return fail(err(SecretStoreErrc::UnsafePath, path.string() + ": " + e.display()));
      case FileErrc::WrongOwner: return fail(err(SecretStoreErrc::WrongOwner, path.string()));
      case FileErrc::InsecurePermissions: return fail(err(SecretStoreErrc::InsecurePermissions, path.string()));
      case FileErrc::TooLarge: return fail(err(bad_key, path.string() + ": the master key has the wrong length"));
      case FileErrc::Exists:
      case FileErrc::Io: break;
    }
    return fail(err(SecretStoreErrc::Io, path.string() + ": " + e.display()));
  }
  // A reference, not a copy, so the wipes below clear the very buffer the file was read into, on
  // the refused path as well as the good one.
  std::vector<std::uint8_t>& bytes = *read;
  if (bytes.size() != kKeyLen) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return fail(err(bad_key, path.string() + ": the master key has the wrong length"));
  }
  MasterKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return std::optional<MasterKey>(std::move(key));
}

// The key's directory is held to the key's own rules: whoever could swap
// its entries could plant a key of their choosing, and a directory others
// may list or enter leaks which secrets exist. False when it does not exist.
Result<bool, SecretStoreError> check_key_directory(const std::filesystem::path& dir) {
  // O_NOFOLLOW covers the last component of the path only; symbolic links further up are still
  // followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return false;
    // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link may be reported as either error
    // depending on the system, so both map to UnsafePath.
    if (e == ELOOP || e == ENOTDIR) {
      return fail(err(SecretStoreErrc::UnsafePath, dir.string() + ": the key directory is a symbolic link or not a directory"));
    }
    return fail(err(SecretStoreErrc::Io, dir.string() + ": " + std::strerror(e)));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Saved before close, which may overwrite errno; the value has a meaning only when fstat failed.
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(err(SecretStoreErrc::Io, dir.string() + ": " + std::strerror(e)));
  if (st.st_uid != ::geteuid()) {
    return fail(err(SecretStoreErrc::WrongOwner,
                    dir.string() + ": the key directory belongs to uid " + std::to_string(st.st_uid)));
  }
  // Any permission bit for group or others refuses the directory: 0750 & 077 leaves 050, while
  // 0700 & 077 leaves 0. The owner's own bits are not looked at.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // The mask drops the file type bits, so 040750 prints as "0750"; four octal digits and the
    // terminator fit in the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(err(SecretStoreErrc::InsecurePermissions,
                    dir.string() + ": the key directory has mode " + mode + " (it must be 0700)"));
  }
  return true;
}

// Publishes a fresh key unless another process got there first. Either way
// the caller then reads the key that is on disk.
Result<void, SecretStoreError> create_master_key(const std::filesystem::path& dir, const std::filesystem::path& path) {
  if (auto made = create_private_directories(dir); !made) {
    return fail(err(SecretStoreErrc::Io, dir.string() + ": " + made.error().display()));
  }
  MasterKey key;
  fill_random(key.bytes);
  // The key is written whole under a private name first, then given its
  // real name in one step that never replaces an existing key, so a reader
  // never sees a half-written key and two processes never end up with two.
  std::filesystem::path temp;
  // A name may be taken by a file left from an earlier process with the same id. Each round then
  // draws the next counter value, and after 128 taken names the call gives up; any error other
  // than Exists ends it at once.
  for (int attempt = 0;; ++attempt) {
    if (attempt == kCreateAttempts) return fail(err(SecretStoreErrc::Io, dir.string() + ": no free temporary name"));
    temp = dir / (std::string(SecretStore::kKeyFileName) + "." + std::to_string(::getpid()) + "." +
                  std::to_string(g_key_temp_counter.fetch_add(1)) + ".new");
    auto created = create_new_file(temp, {std::span<const std::uint8_t>(key.bytes)});
    if (created) break;
    if (created.error().code != FileErrc::Exists) {
      return fail(err(SecretStoreErrc::Io, temp.string() + ": " + created.error().display()));
    }
  }
  auto published = rename_no_replace(temp, path);
  if (!published) {
    (void)remove_file(temp);
    // Losing the race counts as success: the other process's key stands, and this one's key, never
    // used for a blob, goes with its temporary file.
    if (published.error().code == FileErrc::Exists) return {};
    return fail(err(SecretStoreErrc::Io, path.string() + ": " + published.error().display()));
  }
  // Makes the new directory entry durable before a blob depends on the key. If this fails the key
  // stays published, so a later protect finds and uses it.
  if (auto synced = sync_directory(dir); !synced) {
    return fail(err(SecretStoreErrc::Io, dir.string() + ": " + synced.error().display()));
  }
  return {};
}

// A variable set to the empty string counts as unset, so the caller falls through to its next
// choice.
std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

// One sentence for the code, then the detail after a colon; an empty detail, as with Unsupported,
// leaves the sentence alone.
std::string SecretStoreError::display() const {
  std::string what;
  switch (code) {
    case SecretStoreErrc::Io: what = "the key store could not be accessed"; break;
    case SecretStoreErrc::UnsafePath: what = "the master key or its directory is a symbolic link or of the wrong type"; break;
    case SecretStoreErrc::WrongOwner: what = "the master key or its directory is not owned by the current user"; break;
    case SecretStoreErrc::InsecurePermissions: what = "the master key or its directory is accessible to other users"; break;
    case SecretStoreErrc::Unsupported: what = "no home directory to keep the master key in"; break;
    case SecretStoreErrc::Protect: what = "the secret could not be protected"; break;
    case SecretStoreErrc::Unprotect: what = "the protected secret could not be opened"; break;
  }
  if (!detail.empty()) what += ": " + detail;
  return what;
}

// Gives the code's name with the detail in quotes, such as Protect("input too large"); an empty
// detail still shows its quotes.
std::string SecretStoreError::debug() const {
  const char* name = "";
  switch (code) {
    case SecretStoreErrc::Io: name = "Io"; break;
    case SecretStoreErrc::UnsafePath: name = "UnsafePath"; break;
    case SecretStoreErrc::WrongOwner: name = "WrongOwner"; break;
    case SecretStoreErrc::InsecurePermissions: name = "InsecurePermissions"; break;
    case SecretStoreErrc::Unsupported: name = "Unsupported"; break;
    case SecretStoreErrc::Protect: name = "Protect"; break;
    case SecretStoreErrc::Unprotect: name = "Unprotect"; break;
  }
  return std::string(name) + "(\"" + detail + "\")";
}

// The first usable choice wins. The store's own variable is taken as it is, even when relative,
// but a relative XDG_DATA_HOME is skipped in favour of HOME. If nothing is found key_dir_ stays
// empty and no error is raised here: protect and unprotect then return Unsupported.
SecretStore SecretStore::for_current_user() {
  SecretStore store;
  if (auto dir = non_empty_env(kDirVariable)) {
    store.key_dir_ = *dir;
  } else if (auto xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg->is_absolute()) {
    store.key_dir_ = *xdg / "diverez";
  } else if (auto home = non_empty_env("HOME")) {
    store.key_dir_ = *home / ".local" / "share" / "diverez";
  } else {
    // A service manager may start us without HOME; the password database
    // still knows the user's home.
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r puts the strings that pw points to in this buffer, so it must live until pw_dir
    // has been copied into the path.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      store.key_dir_ = std::filesystem::path(found->pw_dir) / ".local" / "share" / "diverez";
    }
  }
  return store;
}

Result<std::vector<std::uint8_t>, SecretStoreError> SecretStore::protect(
    std::string_view label, std::span<const std::uint8_t> plaintext) const {
  if (!key_dir_) return fail(err(SecretStoreErrc::Unsupported, ""));
  // OpenSSL takes lengths as int; this bound keeps the casts below from overflowing.
  if (plaintext.size() > INT_MAX / 2 || label.size() > INT_MAX / 2) {
    return fail(err(SecretStoreErrc::Protect, "input too large"));
  }
  std::filesystem::path path = *key_dir_ / kKeyFileName;
  auto dir_exists = check_key_directory(*key_dir_);
  if (!dir_exists) return std::move(dir_exists).failure();
  // A directory that does not exist is treated like a missing key file, and both lead to creation
  // below. A key of the wrong length is an error instead, since replacing it would leave the blobs
  // made under the old key impossible to open.
  auto key = *dir_exists ? read_master_key(path, SecretStoreErrc::Protect)
                         : Result<std::optional<MasterKey>, SecretStoreError>(std::optional<MasterKey>());
  if (!key) return std::move(key).failure();
  if (!*key) {
    if (auto created = create_master_key(*key_dir_, path); !created) return std::move(created).failure();
    // Made by us 0700, or by another process at the same moment: checked
    // again either way before its key is used.
    if (auto checked = check_key_directory(*key_dir_); !checked) return std::move(checked).failure();
    key = read_master_key(path, SecretStoreErrc::Protect);
    if (!key) return std::move(key).failure();
    // Also reached when the directory itself has gone since its creation: the second check then
    // returns false without an error, and the read finds no file.
    if (!*key) return fail(err(SecretStoreErrc::Io, path.string() + ": the new master key vanished"));
  }

  // Version, nonce, ciphertext, tag. For a 5-byte plaintext the version is at 0, the nonce at 1 to
  // 12, the ciphertext at 13 to 17 and the tag at 18 to 33.
  std::vector<std::uint8_t> blob(kOverhead + plaintext.size());
  blob[0] = kBlobVersion;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* body = nonce + kNonceLen;
  // A fresh nonce for each blob is essential: using one twice under the same key would reveal how
  // the two plaintexts differ and undermine the tag.
  fill_random(std::span<std::uint8_t>(nonce, kNonceLen));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce, then the label, then the plaintext, and the tag only after
  // the final step. A null output pointer is what marks the label as authenticated data rather
  // than text to encrypt. The chain stops at the first failure, including a context that could not
  // be allocated.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, (*key)->bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                                body + plaintext.size()) == 1;
  if (!ok) return fail(err(SecretStoreErrc::Protect, "the cipher failed"));
  return blob;
}

Result<std::size_t, SecretStoreError> SecretStore::unprotect(std::string_view label,
                                                             std::span<const std::uint8_t> blob,
                                                             std::span<std::uint8_t> out) const {
  if (!key_dir_) return fail(err(SecretStoreErrc::Unsupported, ""));
  // The size comes first, so an empty blob is never indexed and the subtraction below cannot wrap
  // around.
  if (blob.size() < kOverhead || blob[0] != kBlobVersion) {
    return fail(err(SecretStoreErrc::Unprotect, "not a protected blob"));
  }
  std::size_t n = blob.size() - kOverhead;
  // The buffer may be larger than needed; the returned count says how many bytes at its front are
  // the plaintext.
  if (out.size() < n) return fail(err(SecretStoreErrc::Unprotect, "output buffer too small"));
  if (n > INT_MAX / 2 || label.size() > INT_MAX / 2) return fail(err(SecretStoreErrc::Unprotect, "blob too large"));
  std::filesystem::path path = *key_dir_ / kKeyFileName;
  auto dir_exists = check_key_directory(*key_dir_);
  if (!dir_exists) return std::move(dir_exists).failure();
  // No key is created here, as a new one could not open a blob made under another.
  if (!*dir_exists) return fail(err(SecretStoreErrc::Unprotect, path.string() + ": no master key"));
  auto key = read_master_key(path, SecretStoreErrc::Unprotect);
  if (!key) return std::move(key).failure();
  if (!*key) return fail(err(SecretStoreErrc::Unprotect, path.string() + ": no master key"));

  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* body = nonce + kNonceLen;
  // The tag is const in the blob; OpenSSL's ctrl wants a mutable pointer.
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(body + n, body + n + kTagLen, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The decrypting update writes plaintext to the caller's buffer before anything is verified.
  // Only the final step compares the tag, which is why the tag must be set before it and why the
  // output means nothing until the whole chain has succeeded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, (*key)->bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) {
    // Wipes the caller's whole buffer, not just the first n bytes, so unverified plaintext is not
    // left behind. The earlier error returns leave the buffer as it was.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(err(SecretStoreErrc::Unprotect, "the blob does not open under this key and label"));
  }
  return n;
}

}  // namespace dz
