// The Device handle: open, the four primitives and release.
#include "tav_driver/device.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "tav_log/log.hpp"

namespace tav_driver {

// The kernel driver expects exactly these open flags.
static_assert((O_RDWR | O_CLOEXEC) == 0x80002);

std::expected<Device, DriverError> Device::open(std::string_view path, Platform& platform,
                                                std::stop_token stop) {
  tav_log::Span span = TAV_SPAN("tav_driver", "open device", tav_log::text("path", path));
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "opening TAV device",
                tav_log::text("path", path));
  if (path.find('\0') != std::string_view::npos) {
    return span.end(std::unexpected(DriverError::invalid("NUL in path")));
  }
  const std::string system_path(path);
  const int fd = platform.open(system_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return span.end(std::unexpected(io_error("open TAV device")));

  void* window = platform.map(fd, CONFIG_WINDOW_SIZE);
  if (window == nullptr) {
    // The close may overwrite errno: the error must name the mapping's cause.
    DriverError error = io_error("map configuration BAR");
    (void)platform.close(fd);  // the map's failure is the one reported
    return span.end(std::unexpected(std::move(error)));
  }

  // From here the device owns both, so every failure below releases them.
  Device device(platform, fd, static_cast<std::uint8_t*>(window), std::move(stop));
  if (auto attached = device.ioctl_value(REQUEST_ATTACH, 0, "attach TAV"); !attached) {
    return span.end(std::unexpected(std::move(attached.error())));
  }
  if (auto id_set = device.ioctl_value(REQUEST_SET_ID, 0, "set TAV ID"); !id_set) {
    return span.end(std::unexpected(std::move(id_set.error())));
  }
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "TAV device attached",
                tav_log::display("path", path));
  return device;
}

Device::Device(Device&& other) noexcept
    : platform_(other.platform_),
      fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)),
      stop_(std::move(other.stop_)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    platform_ = other.platform_;
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
  // Releasing reports nothing: a failed unmap or close leaves the host
  // nothing to do, and a destructor never reports.
  if (config_ != nullptr) (void)platform_->unmap(config_, CONFIG_WINDOW_SIZE);
  if (fd_ >= 0) (void)platform_->close(fd_);
  config_ = nullptr;
  fd_ = -1;
}

std::expected<void, DriverError> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                                     std::string_view operation) const {
  if (platform_->ioctl(fd_, static_cast<unsigned long>(request),
                       static_cast<std::uintptr_t>(value)) != 0) {
    return std::unexpected(io_error(operation));
  }
  return {};
}

std::expected<void, DriverError> Device::ioctl_pointer(std::uint64_t request, void* value,
                                                       std::string_view operation) const {
  if (platform_->ioctl(fd_, static_cast<unsigned long>(request),
                       reinterpret_cast<std::uintptr_t>(value)) != 0) {
    return std::unexpected(io_error(operation));
  }
  return {};
}

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  if (auto valid = check_offset(offset); !valid) return std::unexpected(std::move(valid.error()));
  // The offset is aligned and inside the window, so this is one aligned word.
  const auto* reg = reinterpret_cast<const volatile std::uint32_t*>(config_ + offset);
  return platform_->load32(reg);
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset,
                                                      std::uint32_t value) const {
  if (auto valid = check_offset(offset); !valid) return std::unexpected(std::move(valid.error()));
  auto* reg = reinterpret_cast<volatile std::uint32_t*>(config_ + offset);
  platform_->store32(reg, value);
  return {};
}

std::expected<void, DriverError> Device::check_offset(std::uint32_t offset) {
  if ((offset & 0x3) != 0 || offset > LAST_CONFIG_OFFSET) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

DriverError Device::io_error(std::string_view operation) {
  return DriverError::io(operation, errno);
}

}  // namespace tav_driver
