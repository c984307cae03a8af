// HostBuffer: pinned, zero-filled host memory for the card, and the page
// policy its creator chooses for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tav_driver/driver_error.hpp"
#include "tav_os/pages.hpp"

namespace tav_driver {

// Which pages large host buffers are mapped on. The caller decides, once:
// nothing in the driver reads the environment.
enum class PagePolicy {
  // From HUGE_PAGE_BYTES on, memory on a huge-page boundary advised for
  // transparent huge pages, which the kernel faults in many times faster.
  HugeWhereOffered,
  // Every buffer on ordinary pages, for a kernel driver that cannot pin
  // huge pages.
  Ordinary,
};

// Buffers of at least this many bytes are mapped on huge-page boundaries
// and advised for transparent huge pages (under HugeWhereOffered).
inline constexpr std::size_t HUGE_PAGE_BYTES = tav_os::HUGE_PAGE_BYTES;

// Anonymous private memory, faulted in at creation and zero-filled; its
// address and size never change. Knows nothing of attachments: detach it
// before destroying it.
class HostBuffer {
 public:
  // Under HugeWhereOffered and from HUGE_PAGE_BYTES on, memory on a
  // huge-page boundary, advised for huge pages and pre-faulted; where the
  // kernel does not offer the advice or the pre-fault, the same memory is
  // faulted in by touching it. For smaller buffers and under Ordinary, a
  // MAP_POPULATE mapping. Either way `data` is page-aligned, all `size`
  // bytes are zero and every page is faulted in. Io "allocate pinned host
  // buffer" when the mapping fails (including size 0) and when the kernel
  // is short of memory for the pre-fault.
  [[nodiscard]] static std::expected<HostBuffer, DriverError> create(
      std::size_t size, PagePolicy policy = PagePolicy::HugeWhereOffered);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  // First byte (page-aligned) and length as requested.
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace tav_driver
