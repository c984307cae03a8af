// The mapping behind a HostBuffer. The kernel's page advice is passed in, so
// that the fallbacks for advice the kernel refuses can be exercised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "tav_driver/host_buffer.hpp"

namespace tav_driver {

// madvise's contract: 0, or -1 with errno set.
using Advise = int (*)(void* address, std::size_t length, int advice);

// `size` bytes, page-aligned, zero and faulted in, mapped as
// HostBuffer::create describes; munmap(data, size) releases all of it. The
// errno of the failure otherwise, with nothing left mapped. Says at DEBUG
// which pages the memory came on and how it was faulted in.
[[nodiscard]] std::expected<std::uint8_t*, int> map_host_memory(std::size_t size, PagePolicy policy,
                                                                Advise advise);

}  // namespace tav_driver
