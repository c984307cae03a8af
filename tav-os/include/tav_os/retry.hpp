// Repeating a system call that a signal interrupted.
#pragma once

#include <cerrno>

namespace tav_os {

// Calls `call` until it returns anything but -1 with errno EINTR, and
// returns that. For calls whose failure is -1 with errno set.
template <typename Call>
[[nodiscard]] auto retry_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace tav_os
