// HostBuffer: anonymous, pre-faulted, zero-filled memory for the card.
// Large buffers come on 2 MiB boundaries with transparent huge pages, which
// the kernel faults in many times faster than 4 KiB pages; when the kernel
// cannot give them, or TAV_HUGE_PAGES=0 says not to ask, every buffer is
// mapped with MAP_POPULATE and zero-filled.
#include "tav_driver/host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace tav_driver {
namespace {

// Read on every creation, so one process can take both paths.
bool huge_pages_allowed() {
  const char* value = std::getenv(HUGE_PAGES_VARIABLE);
  return value == nullptr || std::string_view(value) != "0";
}

std::size_t system_page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// `size` bytes (rounded up to whole pages) of private anonymous memory that
// starts on a HUGE_PAGE_BYTES boundary, advised for huge pages and faulted
// in writable. Fresh anonymous memory is zero, so nothing is filled. The
// mapping is exactly that range: the alignment slack is unmapped again, so
// munmap(data, size) releases all of it. nullopt, with nothing left mapped,
// when any step fails.
std::optional<std::uint8_t*> map_on_huge_pages(std::size_t size) {
  const std::size_t page = system_page_size();
  if (size > SIZE_MAX - HUGE_PAGE_BYTES - page) return std::nullopt;
  const std::size_t length = (size + page - 1) / page * page;
  const std::size_t reserved = length + HUGE_PAGE_BYTES - page;
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return std::nullopt;

  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned =
      (start + HUGE_PAGE_BYTES - 1) & ~std::uintptr_t{HUGE_PAGE_BYTES - 1};
  const std::size_t head = aligned - start;
  const std::size_t tail = reserved - head - length;
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
  if (head != 0) ::munmap(raw, head);
  if (tail != 0) ::munmap(data + length, tail);

  if (::madvise(data, length, MADV_HUGEPAGE) != 0 ||
      ::madvise(data, length, MADV_POPULATE_WRITE) != 0) {
    ::munmap(data, length);
    return std::nullopt;
  }
  return data;
}

}  // namespace

std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t size) {
  if (size >= HUGE_PAGE_BYTES && huge_pages_allowed()) {
    if (const std::optional<std::uint8_t*> data = map_on_huge_pages(size)) {
      return HostBuffer(*data, size);
    }
  }
  // MAP_POPULATE faults every page in now, so transfers never pay for it.
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (address == MAP_FAILED) {
    return std::unexpected(DriverError::io("allocate pinned host buffer", errno));
  }
  std::memset(address, 0, size);
  return HostBuffer(static_cast<std::uint8_t*>(address), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace tav_driver
