// Attaching host memory to the card: the requests on Device and the
// self-detaching BufferAttachments.
#include "tav_driver/buffer_attachments.hpp"

#include <limits>
#include <utility>

namespace tav_driver {

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t index, std::uint8_t* address,
                                                       std::size_t size) const {
  // The size must fit the record's 32-bit field and be at least 1; both checks come before any
  // request reaches the kernel.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  AttachBufferData data{index, static_cast<std::uint32_t>(size),
                        reinterpret_cast<std::uintptr_t>(address)};
  return ioctl_pointer(REQUEST_ATTACH_BUFFER, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const {
  // A refused detach leaves nothing the host could do about it.
  (void)platform_->ioctl(fd_, static_cast<unsigned long>(REQUEST_DETACH_BUFFER), index);
}

std::expected<void, DriverError> Device::detach_all_buffers() const {
  return ioctl_value(REQUEST_DETACH_ALL_BUFFERS, 0, "detach all host buffers");
}

BufferAttachments::BufferAttachments(BufferAttachments&& other) noexcept
    : device_(other.device_), indices_(std::exchange(other.indices_, {})) {}

BufferAttachments& BufferAttachments::operator=(BufferAttachments&& other) noexcept {
  if (this != &other) {
    // This object's own slots are detached before it takes over the other's; a self-move is
    // skipped so nothing is detached.
    detach_recorded();
    device_ = other.device_;
    indices_ = std::exchange(other.indices_, {});
  }
  return *this;
}

BufferAttachments::~BufferAttachments() { detach_recorded(); }

std::expected<void, DriverError> BufferAttachments::attach(std::uint32_t index,
                                                           std::uint8_t* address,
                                                           std::size_t size) {
  // An index is recorded only after the kernel accepts the attach, so a failed attach is never
  // detached later.
  if (auto attached = device_->attach_buffer(index, address, size); !attached) return attached;
  indices_.push_back(index);
  return {};
}

void BufferAttachments::detach_recorded() noexcept {
  // Slots are detached in reverse order of attachment, each removed from the list before its
  // request so it is detached once.
  while (!indices_.empty()) {
    const std::uint32_t slot = indices_.back();
    indices_.pop_back();
    device_->detach_buffer(slot);
  }
}

}  // namespace tav_driver
