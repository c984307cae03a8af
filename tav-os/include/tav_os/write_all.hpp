// Writing a whole buffer to a descriptor, however many write(2) calls it
// takes and whatever signals interrupt them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tav_os {

// 0 once every byte is written; otherwise the errno of the write that
// failed (EIO where a write took nothing). What was written before a failure
// stays written.
[[nodiscard]] int write_all(int fd, std::span<const std::byte> bytes);
[[nodiscard]] int write_all(int fd, std::string_view text);

}  // namespace tav_os
