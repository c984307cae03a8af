// Blocking the thread's signals before the device is opened, so that no
// signal interrupts the kernel driver's requests.
#include "tav_driver/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace tav_driver {

std::expected<void, DriverError> block_device_interrupt_signals() {
  sigset_t all;
  if (::sigfillset(&all) != 0) {
    return std::unexpected(DriverError::io("block device interrupt signals", errno));
  }
  // pthread_sigmask reports its error as the result, not in errno.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
    return std::unexpected(DriverError::io("block device interrupt signals", error));
  }
  return {};
}

}  // namespace tav_driver
