// BufferAttachments: host memory attached to the card as exchange buffer
// slots, detached again when the attachments end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_driver/driver_error.hpp"

namespace tav_driver {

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
  [[nodiscard]] std::expected<void, DriverError> attach(std::uint32_t index, std::uint8_t* address,
                                                        std::size_t size);

  // Recorded slots in attachment order.
  const std::vector<std::uint32_t>& indices() const { return indices_; }

 private:
  void detach_recorded() noexcept;

  const Device* device_;
  std::vector<std::uint32_t> indices_;
};

}  // namespace tav_driver
