// Closing an owned descriptor.
#include "tav_os/unique_fd.hpp"

#include <unistd.h>

namespace tav_os {

void UniqueFd::reset(int fd) noexcept {
  // A close that fails has still released the descriptor on Linux: never
  // retry it, or a descriptor another thread just opened could be closed.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

}  // namespace tav_os
