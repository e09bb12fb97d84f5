// The process's limit on open descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace dz {

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

/// Raises the soft limit to `wanted`, or to the hard limit when that is
/// lower; never lowers it. Returns the limits in force afterwards, or the
/// system's error text.
Result<OpenFileLimit, std::string> raise_open_file_limit(std::uint64_t wanted);

}  // namespace dz
