// Waiting for input on a descriptor that may stay silent for ever (a FIFO,
// a pipe) without losing a stop request.
#pragma once

#include <chrono>
#include <stop_token>

namespace tav_os {

// Waits until `fd` can be read without blocking (data, its end or an
// error), looking for a stop every `interval`: 0, ECANCELED once `stop` is
// requested, or the errno of poll(2). Signals do not end the wait.
[[nodiscard]] int wait_readable(int fd, const std::stop_token& stop,
                                std::chrono::milliseconds interval);

}  // namespace tav_os
