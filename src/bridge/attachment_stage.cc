/*
 * Receives attachments in the bridge's directory: begin opens a ".part" file, write adds base64
 * chunks in index order, and commit checks size and digest before renaming the file to its final
 * name. Committed files are then found by committed_path or deleted by abort. mu_ guards the maps
 * of stagings and committed names, while each staging has its own mutex for its file, digest and
 * counters, so chunks of different attachments can be written at the same time. A commit ends its
 * staging even when it fails; the sender must then start again with begin.
 */
#include "bridge/attachment_stage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "bridge/text.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// A staging that sees no chunk for this long was abandoned by its daemon.
constexpr auto kIdleStagingLimit = std::chrono::minutes(30);

// The canonical extensions of the table in attachment_type.cc, so ".jpeg" is absent. begin refuses
// a name with any other extension, and abort and committed_path try just these, so a new type has
// to be added here too.
constexpr std::array<std::string_view, 11> kExtensions{".png", ".jpg", ".pdf",  ".txt",  ".log", ".md",
                                                       ".csv", ".json", ".docx", ".xlsx", ".pptx"};

// Accepts exactly "attachment-<id>" plus a listed extension. A name shorter than the stem fails
// the compare, so the substr below stays in range. begin checks the id first, which leaves no room
// for a path separator in the name.
bool valid_file_name(const std::string& id, const std::string& name) {
  std::string stem = "attachment-" + id;
  if (name.compare(0, stem.size(), stem) != 0) return false;
  std::string_view ext = std::string_view(name).substr(stem.size());
  for (std::string_view e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

// Upper case is refused because commit compares this text with a lower-case digest.
bool valid_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct AttachmentStages::Staging {
  // Guards the fields below once the staging is in the map. Where mu_ is needed as well, it is
  // taken first; commit is the exception and explains itself there.
  std::mutex mu;
  std::string file_name;
  std::string part_name;
  std::uint64_t size = 0;
  std::string sha256;
  UniqueFd fd;
  EVP_MD_CTX* digest = nullptr;
  std::uint16_t next_index = 0;
  std::uint64_t received = 0;
  // Renewed by each accepted chunk; refused chunks do not keep a staging alive.
  Clock::time_point touched = Clock::now();
  // Set once the partial file is discarded or committed. A caller that fetched the pointer earlier
  // must check it after locking mu.
  bool closed = false;

  // Closes the partial file and removes it (unless it was committed).
  void discard(int dir_fd) {
    // Runs at most once. After a commit or an earlier discard, the same part name may already
    // belong to a newer staging, whose file a second unlink would delete.
    if (closed) return;
    closed = true;
    fd.reset();
    if (dir_fd >= 0) ::unlinkat(dir_fd, part_name.c_str(), 0);
  }
  // Frees the digest but does not delete the partial file, so a path that gives up a staging has
  // to call discard first.
  ~Staging() {
    if (digest) EVP_MD_CTX_free(digest);
  }
};

AttachmentStages::AttachmentStages(std::filesystem::path dir) : dir_(std::move(dir)) {}

// Removes the partial files of unfinished stagings. Committed files stay on disk, where a later
// bridge finds them through committed_path.
AttachmentStages::~AttachmentStages() {
  std::lock_guard lock(mu_);
  UniqueFd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (auto& [_, s] : stagings_) {
    std::lock_guard sl(s->mu);
    s->discard(dfd.get());
  }
}

// Creates the directory if needed and returns an open descriptor that the caller owns; begin and
// commit wrap it in a UniqueFd at once. Later file operations go through that descriptor, so they
// stay in the directory checked here even if its path is replaced.
Result<int, BridgeFault> AttachmentStages::open_dir() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return fail(fault(Errc::IoFailed, "create " + dir_.string() + ": " + ec.message()));
  // The last component must be a real directory of ours: a symbolic link
  // planted there would send the files elsewhere.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fault(Errc::IoFailed, errno_text("open attachment directory")));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return fail(fault(Errc::IoFailed, "attachment directory is not owned by this user"));
  }
  // Removes access for group and others: 0755 & 0077 is 0055, so such a directory becomes 0700.
  if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0700);
  return fd;
}

// The caller holds mu_.
void AttachmentStages::drop_idle_locked() {
  auto now = Clock::now();
  for (auto it = stagings_.begin(); it != stagings_.end();) {
    // A staging whose lock is taken is in use, so it is skipped rather than waited for, which
    // would hold up every other attachment behind mu_.
    std::unique_lock sl(it->second->mu, std::try_to_lock);
    if (sl.owns_lock() && now - it->second->touched > kIdleStagingLimit) {
      UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      it->second->discard(d.get());
      // Unlocked before the erase, which may destroy the staging together with its mutex.
      sl.unlock();
      it = stagings_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<wsl_bridge::payload::AttachmentStageReady, BridgeFault> AttachmentStages::begin(
    const std::string& attachment_id, const std::string& file_name, std::uint64_t size_bytes,
    const std::string& sha256) {
  // The id goes first because the file name check builds on it, and all four checks come before
  // anything touches the disk.
  if (!is_uuid_text(attachment_id)) return fail(fault(Errc::InvalidAttachmentStage, "attachment id"));
  if (!valid_file_name(attachment_id, file_name)) return fail(fault(Errc::InvalidAttachmentStage, "file name"));
  if (size_bytes > kMaxAttachmentBytes) return fail(fault(Errc::InvalidAttachmentStage, "size"));
  if (!valid_sha256(sha256)) return fail(fault(Errc::InvalidAttachmentStage, "sha256"));

  auto dir = open_dir();
  if (!dir) return std::move(dir).failure();
  UniqueFd dfd(*dir);

  std::lock_guard lock(mu_);
  drop_idle_locked();
  // A repeated begin restarts the staging from scratch.
  if (auto old = stagings_.find(attachment_id); old != stagings_.end()) {
    std::lock_guard sl(old->second->mu);
    old->second->discard(dfd.get());
    stagings_.erase(old);
  }
  // Counted after idle stagings and an earlier one with this id are gone, so a restart does not
  // compete with itself for a place.
  if (stagings_.size() >= kMaxStagings) return fail(fault(Errc::Busy, "too many attachments being staged"));

  auto s = std::make_shared<Staging>();
  s->file_name = file_name;
  s->part_name = file_name + ".part";
  s->size = size_bytes;
  s->sha256 = sha256;
  // O_EXCL makes the open fail on an existing file instead of writing into it, so a new staging
  // starts with an empty file.
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  s->fd.reset(::openat(dfd.get(), s->part_name.c_str(), flags, 0600));
  if (!s->fd.valid() && errno == EEXIST) {
    // Left behind by a bridge that ended mid-staging.
    ::unlinkat(dfd.get(), s->part_name.c_str(), 0);
    s->fd.reset(::openat(dfd.get(), s->part_name.c_str(), flags, 0600));
  }
  if (!s->fd.valid()) return fail(fault(Errc::IoFailed, errno_text("create staging file")));
  s->digest = EVP_MD_CTX_new();
  if (!s->digest || EVP_DigestInit_ex(s->digest, EVP_sha256(), nullptr) != 1) {
    // The staging is not in the map yet, so nothing else would remove the file just created.
    s->discard(dfd.get());
    return fail(fault(Errc::IoFailed, "sha256 unavailable"));
  }
  stagings_.emplace(attachment_id, std::move(s));
  return wsl_bridge::payload::AttachmentStageReady{attachment_id, wsl_bridge::kAttachmentStageChunkBytes};
}

Result<wsl_bridge::payload::AttachmentStageProgress, BridgeFault> AttachmentStages::write(
    const std::string& attachment_id, std::uint16_t chunk_index, const std::string& payload_base64) {
  // The shared pointer keeps the staging alive after mu_ is released, even if abort erases its
  // entry meanwhile. Decoding and disk writes then hold only this staging's lock.
  std::shared_ptr<Staging> s;
  {
    std::lock_guard lock(mu_);
    auto it = stagings_.find(attachment_id);
    if (it == stagings_.end()) return fail(fault(Errc::AttachmentStageNotFound));
    s = it->second;
  }
  std::lock_guard sl(s->mu);
  if (s->closed) return fail(fault(Errc::AttachmentStageNotFound));
  // Strict order is required because the digest can only be extended at its end. A repeat of a
  // chunk already accepted is refused too.
  if (chunk_index != s->next_index) {
    return fail(fault(Errc::InvalidAttachmentChunk, "expected chunk " + std::to_string(s->next_index)));
  }
  // Bounds the decoding work before it starts. Base64 turns 3 bytes into 4 characters; the extra 8
  // cover the division's remainder and padding. The decoded size is checked exactly below.
  if (payload_base64.size() > wsl_bridge::kAttachmentStageChunkBytes / 3 * 4 + 8) {
    return fail(fault(Errc::InvalidAttachmentChunk, "chunk too large"));
  }
  auto bytes = decode_base64(payload_base64);
  if (!bytes || bytes->empty() || bytes->size() > wsl_bridge::kAttachmentStageChunkBytes) {
    return fail(fault(Errc::InvalidAttachmentChunk, "payload"));
  }
  // With 10 bytes announced and 8 received, a chunk of 2 fits and one of 3 is refused. The sum
  // cannot overflow, as begin capped the size.
  if (s->received + bytes->size() > s->size) return fail(fault(Errc::InvalidAttachmentChunk, "beyond announced size"));
  // Each chunk goes at its own offset, and a write that fails part-way is
  // cut back off: a retry of the same index then overwrites exactly the
  // bytes it replaces instead of landing after the stray ones.
  std::size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::pwrite(s->fd.get(), bytes->data() + done, bytes->size() - done,
                         static_cast<off_t>(s->received + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = errno_text("write staging file");
      if (::ftruncate(s->fd.get(), static_cast<off_t>(s->received)) != 0) {
        // The file can no longer be trusted to hold only the counted bytes:
        // the staging ends here (its entry answers "not found" from now on).
        UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        s->discard(d.get());
        return fail(fault(Errc::IoFailed, why + "; " + errno_text("cut back staging file")));
      }
      return fail(fault(Errc::IoFailed, why));
    }
    done += static_cast<std::size_t>(n);
  }
  // Hashed and counted only once the whole chunk is written. A chunk that failed would otherwise
  // enter the digest twice when it is sent again, and the commit would not match.
  EVP_DigestUpdate(s->digest, bytes->data(), bytes->size());
  s->received += bytes->size();
  s->next_index = static_cast<std::uint16_t>(chunk_index + 1);
  s->touched = Clock::now();
  return wsl_bridge::payload::AttachmentStageProgress{attachment_id, s->next_index, s->received};
}

Result<wsl_bridge::payload::AttachmentStored, BridgeFault> AttachmentStages::commit(const std::string& attachment_id) {
  std::shared_ptr<Staging> s;
  {
    std::lock_guard lock(mu_);
    auto it = stagings_.find(attachment_id);
    if (it == stagings_.end()) return fail(fault(Errc::AttachmentStageNotFound));
    s = it->second;
    // Taking the entry out first makes the commit final: later calls for this id find no staging,
    // and of two concurrent commits only one gets it.
    stagings_.erase(it);
  }
  auto dir = open_dir();
  if (!dir) {
    std::lock_guard sl(s->mu);
    // Without a directory descriptor discard can only close the file. The partial file left behind
    // is replaced when a later begin uses the same name.
    s->discard(-1);
    return std::move(dir).failure();
  }
  UniqueFd dfd(*dir);
  std::lock_guard sl(s->mu);
  // A write that could not cut its file back has closed the staging but left its entry in the map,
  // so it can still be found here.
  if (s->closed) return fail(fault(Errc::AttachmentStageNotFound));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(s->digest, md, &md_len);
  std::string digest = hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_len));
  // The size on disk is checked too, as the daemon's own attachment store
  // does: the count and the digest cover only the bytes we meant to write.
  struct stat st {};
  if (::fstat(s->fd.get(), &st) != 0) {
    s->discard(dfd.get());
    return fail(fault(Errc::IoFailed, errno_text("stat staging file")));
  }
  // The count catches missing chunks, the digest catches altered content, and the file size
  // catches bytes on disk beyond those counted.
  if (s->received != s->size || digest != s->sha256 || static_cast<std::uint64_t>(st.st_size) != s->size) {
    s->discard(dfd.get());
    return fail(fault(Errc::AttachmentStageMismatch));
  }
  // The content must reach the disk before the final name exists, because committed_path accepts a
  // file by its name and kind without checking its content again.
  if (::fsync(s->fd.get()) != 0) {
    s->discard(dfd.get());
    return fail(fault(Errc::IoFailed, errno_text("fsync staging file")));
  }
  s->fd.reset();
  // The rename is atomic within the directory, so the final name never shows a half-written file.
  // An existing file of that name is replaced.
  if (::renameat(dfd.get(), s->part_name.c_str(), dfd.get(), s->file_name.c_str()) != 0) {
    s->discard(dfd.get());
    return fail(fault(Errc::IoFailed, errno_text("publish staged file")));
  }
  s->closed = true;
  ::fsync(dfd.get());
  {
    // Taking mu_ while holding the staging's lock reverses the usual order. It cannot deadlock,
    // because the staging left the map above and a thread holding mu_ can no longer reach its lock
    // through it.
    std::lock_guard lock(mu_);
    committed_[attachment_id] = s->file_name;
  }
  return wsl_bridge::payload::AttachmentStored{attachment_id, (dir_ / s->file_name).string(), s->size};
}

// Cancels an unfinished staging and also deletes a committed file. The answer is the same when
// nothing was there, so it can be repeated.
wsl_bridge::payload::AttachmentStageAborted AttachmentStages::abort(const std::string& attachment_id) {
  // Only names this class builds are ever removed, never a path the caller
  // could steer.
  if (!is_uuid_text(attachment_id)) return {attachment_id};
  // Opened directly, not through open_dir, which would create a missing directory. If this fails,
  // the entries in memory are still dropped.
  UniqueFd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::lock_guard lock(mu_);
  if (auto it = stagings_.find(attachment_id); it != stagings_.end()) {
    std::lock_guard sl(it->second->mu);
    it->second->discard(dfd.get());
    stagings_.erase(it);
  }
  committed_.erase(attachment_id);
  if (dfd.get() >= 0) {
    // Every extension is tried because the actual name may be unknown, as after a restart.
    // Unlinking a name that does not exist changes nothing.
    for (std::string_view ext : kExtensions) {
      std::string name = "attachment-" + attachment_id + std::string(ext);
      ::unlinkat(dfd.get(), name.c_str(), 0);
    }
  }
  return {attachment_id};
}

std::optional<std::string> AttachmentStages::committed_path(const std::string& attachment_id) {
  if (!is_uuid_text(attachment_id)) return std::nullopt;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // The recorded name goes first, so it wins if files with several extensions exist for this id.
    // Without a record the order of kExtensions decides, ".png" first.
    if (auto it = committed_.find(attachment_id); it != committed_.end()) names.push_back(it->second);
  }
  // After a restart of the bridge only the directory remembers the file.
  for (std::string_view ext : kExtensions) names.push_back("attachment-" + attachment_id + std::string(ext));
  for (const std::string& name : names) {
    std::filesystem::path p = dir_ / name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link or a directory under a matching name is
    // passed over. A recorded file that has since been deleted is not reported either.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p.string();
  }
  return std::nullopt;
}

}  // namespace dz::bridge
