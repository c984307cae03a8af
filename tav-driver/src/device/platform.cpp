// Selection of the process platform.
#include "tav_driver/platform.hpp"

#include <atomic>

namespace tav_driver {
namespace {
std::atomic<Platform*> installed{nullptr};
}  // namespace

// Falls back to linux_platform while nothing is installed, and storing nullptr restores that
// fallback. The acquire load pairs with the release store below.
Platform& process_platform() {
  Platform* platform = installed.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : linux_platform();
}

void set_process_platform(Platform* platform) {
  installed.store(platform, std::memory_order_release);
}

}  // namespace tav_driver
