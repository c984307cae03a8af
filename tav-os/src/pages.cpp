// Page sizes and page advice.
#include "tav_os/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tav_os {

std::size_t page_size() {
  // The static local is initialised once, on the first call. If sysconf fails or reports a
  // non-positive size, 4096 is used.
  static const std::size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

std::size_t whole_pages(std::size_t size) {
  const std::size_t page = page_size();
  // Rounds up to a whole number of pages. With 4096-byte pages, 5000 gives (5000 + 4095) / 4096 *
  // 4096 = 8192, and 0 stays 0.
  return (size + page - 1) / page * page;
}

void prefer_huge_pages(const void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end rounded down to huge-page boundaries, so only huge pages
  // lying wholly inside the range are advised. If there are none, nothing is asked. The mask
  // arithmetic needs HUGE_PAGE_BYTES to be a power of two.
  const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const std::uintptr_t last = (begin + size) & ~(HUGE_PAGE_BYTES - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

int populate_write(void* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uintptr_t mask = page_size() - 1;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // madvise needs a page-aligned start, so the range is widened outward to whole pages. With
  // 4096-byte pages, begin 0x1010 and size 0x10 give 0x1000 to 0x2000.
  const std::uintptr_t first = begin & ~mask;
  const std::uintptr_t end = (begin + size + mask) & ~mask;
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0) {
    return errno;
  }
  return 0;
}

int discard_pages(void* data, std::size_t size) {
  if (size == 0) return 0;
  // Unlike populate_write, the range is passed unaligned, so madvise fails with EINVAL unless
  // `data` starts on a page.
  return ::madvise(data, size, MADV_DONTNEED) == 0 ? 0 : errno;
}

bool pages_mapped(const void* data, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // An empty range, or one whose end wraps past the top of the address space, is reported as not
  // mapped.
  if (size == 0 || start + size < start) return false;
  const std::uintptr_t first = start & ~(std::uintptr_t{page_size()} - 1);
  // msync asks nothing of mapped pages (MS_ASYNC) and refuses, with ENOMEM,
  // a range that is not mapped throughout.
  return ::msync(reinterpret_cast<void*>(first), start + size - first, MS_ASYNC) == 0;
}

std::expected<ReservedPages, int> ReservedPages::reserve(std::size_t size, HugePages huge) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) return std::unexpected(errno);
  // The result of this advice is ignored; the mapping is usable either way.
  if (huge == HugePages::Avoided) (void)::madvise(data, size, MADV_NOHUGEPAGE);
  return ReservedPages(static_cast<std::uint8_t*>(data), size);
}

ReservedPages::ReservedPages(ReservedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReservedPages& ReservedPages::operator=(ReservedPages&& other) noexcept {
  if (this != &other) {
    // The current mapping is unmapped before taking the other's. The moved-from object is left
    // null with size zero, so its destructor unmaps nothing.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReservedPages::~ReservedPages() { release(); }

void ReservedPages::release() noexcept {
  if (data_ != nullptr) (void)::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace tav_os
