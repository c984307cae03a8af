// HostBuffer: ownership of the mapping that map_host_memory makes.
#include "tav_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <utility>

#include "host_memory.hpp"

namespace tav_driver {

// The real madvise is passed in. On failure, the errno from map_host_memory is wrapped in an Io
// error and nothing stays mapped.
std::expected<HostBuffer, DriverError> HostBuffer::create(std::size_t size, PagePolicy policy) {
  std::expected<std::uint8_t*, int> data = map_host_memory(size, policy, &::madvise);
  if (!data) return std::unexpected(DriverError::io("allocate pinned host buffer", data.error()));
  return HostBuffer(*data, size);
}

// The moved-from buffer keeps a null pointer and size 0, so its destructor unmaps nothing.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    // The current mapping is released before the other one is taken, so assigning over a buffer
    // frees the old memory.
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
