// The mapping behind a HostBuffer. Large buffers come on 2 MiB boundaries
// with transparent huge pages, which the kernel faults in many times faster
// than 4 KiB pages; small ones, and all of them under PagePolicy::Ordinary,
// are mapped with MAP_POPULATE and zero-filled. What happens when the kernel
// refuses part of the huge-page path depends on why it refused.
#include "host_memory.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tav_log/log.hpp"
#include "tav_os/pages.hpp"

namespace tav_driver {
namespace {

void say_mapped(std::size_t size, std::string_view pages, std::string_view faulted) {
  TAV_LOG_EVENT(tav_log::Level::Debug, "tav_driver", "host buffer mapped",
                tav_log::number("bytes", size), tav_log::text("pages", pages),
                tav_log::text("faulted_in", faulted));
}

// MAP_POPULATE faults every page in now, so transfers never pay for it.
[[nodiscard]] std::expected<std::uint8_t*, int> map_populated(std::size_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (address == MAP_FAILED) return std::unexpected(errno);
  std::memset(address, 0, size);
  return static_cast<std::uint8_t*>(address);
}

// `length` bytes (whole pages) of private anonymous memory that starts on a
// HUGE_PAGE_BYTES boundary, reserved but not faulted in. The mapping is
// exactly that range: the alignment slack is unmapped again. nullptr when
// the address space cannot hold the reservation.
std::uint8_t* reserve_aligned(std::size_t length) {
  const std::size_t reserved = length + HUGE_PAGE_BYTES - tav_os::page_size();
  void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned =
      (start + HUGE_PAGE_BYTES - 1) & ~std::uintptr_t{HUGE_PAGE_BYTES - 1};
  const std::size_t head = aligned - start;
  const std::size_t tail = reserved - head - length;
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
  if (head != 0) ::munmap(raw, head);
  if (tail != 0) ::munmap(data + length, tail);
  return data;
}

// Fresh anonymous memory reads as zero; writing a zero to each page faults
// it in writable without changing what it holds.
void touch_pages(std::uint8_t* data, std::size_t length) {
  volatile std::uint8_t* bytes = data;
  for (std::size_t offset = 0; offset < length; offset += tav_os::page_size()) bytes[offset] = 0;
}

}  // namespace

std::expected<std::uint8_t*, int> map_host_memory(std::size_t size, PagePolicy policy,
                                                  Advise advise) {
  const std::size_t page = tav_os::page_size();
  const bool huge = policy == PagePolicy::HugeWhereOffered && size >= HUGE_PAGE_BYTES &&
                    size <= SIZE_MAX - HUGE_PAGE_BYTES - page;
  std::uint8_t* data = huge ? reserve_aligned(tav_os::whole_pages(size)) : nullptr;
  if (data == nullptr) {
    auto mapped = map_populated(size);
    if (mapped) say_mapped(size, "ordinary", "mapping");
    return mapped;
  }
  const std::size_t length = tav_os::whole_pages(size);
  // A kernel without transparent huge pages refuses the advice; the memory
  // is still good, on ordinary pages.
  const bool advised = advise(data, length, MADV_HUGEPAGE) == 0;
  const std::string_view pages = advised ? "huge" : "ordinary, huge-page aligned";
  if (advise(data, length, MADV_POPULATE_WRITE) == 0) {
    say_mapped(size, pages, "advice");
    return data;
  }
  const int refused = errno;
  if (refused == EINVAL) {
    // A kernel older than the pre-fault advice: the aligned mapping serves
    // as well, faulted in by hand.
    touch_pages(data, length);
    say_mapped(size, pages, "touch");
    return data;
  }
  ::munmap(data, length);
  if (refused == ENOMEM || refused == EAGAIN) {
    // Memory is short: a mapping that promised the pages anyway could only
    // fail later, when the process is killed for touching them.
    return std::unexpected(refused);
  }
  auto mapped = map_populated(size);
  if (mapped) say_mapped(size, "ordinary", "mapping");
  return mapped;
}

}  // namespace tav_driver
