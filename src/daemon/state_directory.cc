#include "daemon/state_directory.h"

#include <string>

#include "platform/owner_only_file.h"

namespace dz {

Result<void, AnyError> prepare_state_directory(const std::filesystem::path& dir) {
  auto made = make_private_tree(dir);
  if (made) return {};
  const FileError& e = made.error();
  if (e.code == FileErrc::WrongOwner) {
    // Only the owner could make it private, and another user's directory
    // may be read by that user whatever we do.
    const std::string uid = std::to_string(e.owner);
    if (e.path == dir) {
      return fail(AnyError::message("state directory " + dir.string() + " is owned by another user (uid " + uid +
                                    "); diverez keeps its state only in a directory of the user it runs as"));
    }
    return fail(AnyError::message(e.path.string() + " in the state directory is owned by another user (uid " + uid +
                                  "); move it away or give it to the user diverez runs as"));
  }
  return fail(AnyError::message("state directory cannot be made private: " + e.display()));
}

}  // namespace dz
