/*
 * Reads the descriptor limits, lifts the soft one if it is too low, and reports the resulting
 * pair.
 */
#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dz {

Result<OpenFileLimit, std::string> raise_open_file_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string(std::strerror(errno)));
  // RLIM_INFINITY is the largest rlim_t, so min() treats it as "no bound".
  const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
  // With soft 1024, hard 4096 and wanted 8192, target is 4096; with wanted 512 nothing is set.
  if (limit.rlim_cur < target) {
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(std::string(std::strerror(errno)));
    limit = raised;
  }
  return OpenFileLimit{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace dz
