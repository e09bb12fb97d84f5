#include "platform/unique_fd.h"

#include <unistd.h>

namespace dz {

void UniqueFd::reset(int fd) noexcept {
  // No retry on EINTR: Linux releases the descriptor whatever close
  // returns, and a retry could close one another thread was just given.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace dz
