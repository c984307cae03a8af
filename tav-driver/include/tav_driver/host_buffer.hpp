// Host memory for the card and its registration: HostBuffer (pinned,
// zero-filled memory), BufferAttachments (attachments that detach themselves),
// ExchangeBufferGuard (parks and restores the exchange buffer controls), the
// exchange buffer register arithmetic, and the signal mask set before the
// device is opened.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_driver/driver_error.hpp"

namespace tav_driver {

// Buffers of at least this many bytes are mapped on huge-page boundaries
// and advised for transparent huge pages.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
// The environment variable that, set to exactly "0", keeps every host
// buffer on ordinary pages (for a kernel driver that cannot pin huge pages).
inline constexpr const char* HUGE_PAGES_VARIABLE = "TAV_HUGE_PAGES";

// Anonymous private memory, faulted in at creation and zero-filled; its
// address and size never change. Knows nothing of attachments: detach it
// before destroying it.
class HostBuffer {
 public:
  // From HUGE_PAGE_BYTES on (unless HUGE_PAGES_VARIABLE is "0"), memory on a
  // huge-page boundary, advised for huge pages and pre-faulted; when the
  // kernel refuses any of that, and for smaller buffers, a MAP_POPULATE
  // mapping. Either way `data` is page-aligned, all `size` bytes are zero
  // and every page is faulted in. Io "allocate pinned host buffer" when the
  // mapping fails (including size 0).
  static std::expected<HostBuffer, DriverError> create(std::size_t size);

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

// The slots attached through this object, on a borrowed device; destruction
// detaches them newest first, ignoring the kernel's answers. Does not own the
// attached memory: destroy it before that memory.
class BufferAttachments {
 public:
  explicit BufferAttachments(const Device& device) : device_(&device) {}
  BufferAttachments(BufferAttachments&& other) noexcept;
  BufferAttachments& operator=(BufferAttachments&& other) noexcept;
  BufferAttachments(const BufferAttachments&) = delete;
  BufferAttachments& operator=(const BufferAttachments&) = delete;
  ~BufferAttachments();

  // Device::attach_buffer; records `index` only on success. The same slot
  // may be attached (and recorded) more than once.
  std::expected<void, DriverError> attach(std::uint32_t index, std::uint8_t* address,
                                          std::size_t size);

  // Recorded slots in attachment order.
  const std::vector<std::uint32_t>& indices() const { return indices_; }

 private:
  void detach_recorded() noexcept;

  const Device* device_;
  std::vector<std::uint32_t> indices_;
};

// Register arithmetic of the sixteen exchange buffer control registers;
// instances 0 to 7 are the primary group.
namespace xb {
inline constexpr std::size_t INSTANCE_COUNT = 16;
inline constexpr std::size_t PRIMARY_COUNT = 8;

// Offset of instance 0..15's control register.
constexpr std::uint32_t address(std::size_t instance) {
  return instance < PRIMARY_COUNT
             ? 0x5404 + 0x400 * static_cast<std::uint32_t>(instance)
             : 0x1B804 + 0x400 * static_cast<std::uint32_t>(instance - PRIMARY_COUNT);
}

// Bit 1, and the low 6 bits of `request_id` in each of the fields at bits
// 3-8, 9-14, 15-20 and 21-26.
constexpr std::uint32_t control(std::uint32_t request_id) {
  const std::uint32_t field = request_id & 0x3F;
  return 0x2 | (field << 3) | (field << 9) | (field << 15) | (field << 21);
}

// The value parking every instance while a guard is active.
inline constexpr std::uint32_t PARKED = control(0x3F);

static_assert(address(0) == 0x5404 && address(7) == 0x7004);
static_assert(address(8) == 0x1B804 && address(15) == 0x1D404);
static_assert(control(0) == 0x2);
static_assert(control(1) == 0x0020820A);
static_assert(PARKED == 0x07FFFFFA);
}  // namespace xb

// CCSR bits 1 and 10 are cleared while a guard is active.
inline constexpr std::uint32_t CCSR_PARKED_MASK = 0xFFFFFBFD;

// Parks the exchange buffer controls and two CCSR bits on a borrowed device
// and writes the operational values back; destruction runs restore_all once
// more, ignoring its result.
class ExchangeBufferGuard {
 public:
  // Saves CCSR, parks all sixteen instances, clears the CCSR bits and reads
  // CCSR back. On failure no guard exists and what was parked stays parked.
  static std::expected<ExchangeBufferGuard, DriverError> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&& other) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();

  // Writes the operational values of instances 0 to 7; CCSR stays parked.
  std::expected<void, DriverError> restore_primary() const;
  // Writes the operational values of all sixteen, then the saved CCSR, and
  // reads CCSR back.
  std::expected<void, DriverError> restore_all() const;

  const std::array<std::uint32_t, xb::INSTANCE_COUNT>& operational() const { return operational_; }
  std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  ExchangeBufferGuard(const Device& device, std::uint32_t saved_ccsr);

  const Device* device_;  // null once moved from
  std::array<std::uint32_t, xb::INSTANCE_COUNT> operational_;
  std::uint32_t saved_ccsr_;
};

// Blocks every blockable signal on the calling thread (and the threads it
// starts later); Io "block device interrupt signals" on failure.
std::expected<void, DriverError> block_device_interrupt_signals();

}  // namespace tav_driver
