// HostBuffer: anonymous, pre-faulted, zero-filled memory for the card.
#include "tav_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tav_driver {

std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t size) {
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
