// Reading a user-named small file safely: the name must be a regular file
// (never a symbolic link, a directory or a device) of at most `max_bytes`,
// checked on the name without following links and again on what was opened.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "platform/result.h"

struct stat;

namespace dz {

struct SmallFileError {
  enum class Kind {
    /// A link, not a regular file, or larger than allowed.
    NotSmallRegular,
    /// The metadata or the content could not be read; `os_error` says why.
    Os,
    /// Asked for an owner-only file: owned by another user (`owner`).
    WrongOwner,
    /// Asked for an owner-only file: group or others may read or write it
    /// (`mode` holds the permission bits).
    OpenToOthers,
  };
  Kind kind = Kind::Os;
  int os_error = 0;
  unsigned owner = 0;
  unsigned mode = 0;

  /// "<strerror> (os error N)" for Os.
  std::string display() const;
};

/// The refusal of an owner-only file (WrongOwner or OpenToOthers), worded
/// as ssh words it for a private key: it names the file, `what` it is (say
/// "local API token file") and its owner or mode, and says how to mend it.
std::string owner_only_refusal(const SmallFileError& e, std::string_view what, const std::filesystem::path& path);

/// The whole content. The caller wipes it when it is a secret. With
/// `owner_only`, a file of another owner, or one that group or others may
/// read or write, is refused (checked on what was opened).
Result<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                             bool owner_only = false);

/// The owner-only check of a file already opened, by what fstat said of it:
/// NotSmallRegular when it is not a regular file, WrongOwner when another
/// user owns it, OpenToOthers when group or others may read or write it;
/// none when it passes.
std::optional<SmallFileError> refuse_unless_owner_only(const struct stat& opened);

}  // namespace dz
