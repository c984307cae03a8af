// Memory pages: the system's page size, the huge-page size the project asks
// the kernel for, and the two pieces of advice it gives on anonymous memory
// (use huge pages; fault these pages in now).
#pragma once

#include <cstddef>

namespace tav_os {

// The transparent huge page size of the machines the project runs on.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// The system's page size, asked once per process (4096 if it will not say).
std::size_t page_size();

// `size` rounded up to whole pages; the caller keeps `size` a page below
// the largest size_t.
std::size_t whole_pages(std::size_t size);

// Asks for transparent huge pages on the whole huge pages inside
// [data, data + size). Only a hint: nothing depends on it taking effect.
void prefer_huge_pages(const void* data, std::size_t size);

// Faults in, writable, every page under [data, data + size) in one request
// rather than one fault per page. 0, or the errno of the request: EINVAL
// where the kernel predates the request (Linux 5.14), ENOMEM or EAGAIN when
// memory is short.
int populate_write(void* data, std::size_t size);

}  // namespace tav_os
