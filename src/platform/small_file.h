// Reading a user-named small file safely: the name must be a regular file
// (never a symbolic link, a directory or a device) of at most `max_bytes`,
// checked on the name without following links and again on what was opened.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace dz {

struct SmallFileError {
  enum class Kind {
    /// A link, not a regular file, or larger than allowed.
    NotSmallRegular,
    /// The metadata or the content could not be read; `os_error` says why.
    Os,
  };
  Kind kind = Kind::Os;
  int os_error = 0;

  /// "<strerror> (os error N)" for Os.
  std::string display() const;
};

/// The whole content. The caller wipes it when it is a secret.
Result<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace dz
