#include "daemon/state_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/lock_file.h"
#include "platform/owner_only_file.h"

namespace dz {
namespace {

AnyError foreign_state_directory(const std::filesystem::path& dir, std::uint32_t owner) {
  // Only the owner could make it private, and another user's directory
  // may be read by that user whatever we do.
  return AnyError::message("state directory " + dir.string() + " is owned by another user (uid " +
                           std::to_string(owner) + "); diverez keeps its state only in a directory of the user it runs as");
}

}  // namespace

Result<void, AnyError> lock_state_directory(const std::filesystem::path& dir) {
  if (auto made = create_private_directories(dir); !made) {
    return fail(AnyError::message("state directory cannot be made private: " + made.error().display()));
  }
  // The lock file is not made in another user's directory: that is refused
  // (by prepare_state_directory's words) with nothing in it touched.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return fail(foreign_state_directory(dir, st.st_uid));
  auto lock = LockFile::take(dir / kServeLockName);
  if (lock) {
    std::move(*lock).keep_until_exit();
    return {};
  }
  const LockFileError& e = lock.error();
  if (e.kind == LockFileError::Kind::Held) {
    const std::string holder = e.holder ? "diverez (pid " + std::to_string(*e.holder) + ")" : "another diverez";
    return fail(AnyError::message("state directory " + dir.string() + " is already served by " + holder +
                                  "; stop that daemon first or give this one another --state-dir"));
  }
  return fail(AnyError::message("state directory " + dir.string() + " cannot be locked: " + e.display()));
}

Result<void, AnyError> prepare_state_directory(const std::filesystem::path& dir) {
  auto made = make_private_tree(dir);
  if (made) return {};
  const FileError& e = made.error();
  if (e.code == FileErrc::WrongOwner) {
    if (e.path == dir) return fail(foreign_state_directory(dir, e.owner));
    return fail(AnyError::message(e.path.string() + " in the state directory is owned by another user (uid " +
                                  std::to_string(e.owner) + "); move it away or give it to the user diverez runs as"));
  }
  return fail(AnyError::message("state directory cannot be made private: " + e.display()));
}

}  // namespace dz
