// Waiting for a descriptor to become readable, a stop request at a time.
#include "tav_os/wait_readable.hpp"

#include <poll.h>

#include <cerrno>

namespace tav_os {

int wait_readable(int fd, const std::stop_token& stop, std::chrono::milliseconds interval) {
  for (;;) {
    if (stop.stop_requested()) return ECANCELED;
    pollfd entry{fd, POLLIN, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(interval.count()));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

}  // namespace tav_os
