// Whole-buffer writes.
#include "tav_os/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "tav_os/retry.hpp"

namespace tav_os {

// A zero-byte result on a nonempty buffer would repeat forever, so it is reported as EIO.
int write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    // A short write keeps the rest: 10 bytes with n = 4 leaves 6 for the next call.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_all(int fd, std::string_view text) {
  return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace tav_os
