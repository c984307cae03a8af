// The Device handle: open, the four primitives and release.
#include "tav_driver/device.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "tav_log/log.hpp"

namespace tav_driver {

// The kernel driver expects exactly these open flags.
static_assert((O_RDWR | O_CLOEXEC) == 0x80002);

namespace {

// How often a waiting open asks for the lock again.
constexpr std::chrono::milliseconds LOCK_POLL{20};

// The busy error for the card at `node`, its holder looked up now.
DriverError busy_error(Platform& platform, const std::string& node,
                       const std::optional<std::string>& identity) {
  CardEntry card = describe_node(platform, node);
  return DriverError::busy(identity.value_or(std::move(card.identity)), node,
                           std::move(card.holder));
}

// Takes the card's lock on `fd`, waiting up to options.wait for a holder to
// let go.
std::expected<void, DriverError> take_lock(Platform& platform, int fd, const std::string& node,
                                           const std::optional<std::string>& identity,
                                           const Device::OpenOptions& options) {
  // A free card costs one call: the clock is read only while waiting.
  const auto try_lock = [&]() -> std::expected<bool, DriverError> {
    if (platform.lock(fd) == 0) return true;
    if (errno != EWOULDBLOCK) return std::unexpected(DriverError::io("lock TAV device", errno));
    return false;
  };
  const auto settled = [](const std::expected<bool, DriverError>& locked) {
    return !locked.has_value() || *locked;
  };
  const auto result = [](std::expected<bool, DriverError> locked) -> std::expected<void, DriverError> {
    if (!locked) return std::unexpected(std::move(locked.error()));
    return {};
  };
  auto locked = try_lock();
  if (settled(locked)) return result(std::move(locked));
  if (options.wait <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(busy_error(platform, node, identity));
  }
  const auto deadline = detail::deadline_after(platform.now(), options.wait);
  for (bool told = false;; told = true) {
    const auto now = platform.now();
    if (now >= deadline) return std::unexpected(busy_error(platform, node, identity));
    if (!told && options.on_wait) options.on_wait(busy_error(platform, node, identity));
    if (options.stop.stop_requested()) return std::unexpected(stopped_error());
    platform.sleep(std::min<std::chrono::nanoseconds>(LOCK_POLL, deadline - now));
    locked = try_lock();
    if (settled(locked)) return result(std::move(locked));
  }
}

}  // namespace

std::expected<Device, DriverError> Device::open(std::string_view path, Platform& platform,
                                                std::stop_token stop) {
  OpenOptions options;
  options.stop = std::move(stop);
  return open_node(path, std::nullopt, platform, options);
}

std::expected<Device, DriverError> Device::open(const CardEntry& card, Platform& platform,
                                                const OpenOptions& options) {
  return open_node(card.node,
                   card.identity.empty() ? std::nullopt : std::optional<std::string>(card.identity),
                   platform, options);
}

std::expected<Device, DriverError> Device::open_node(std::string_view path,
                                                     const std::optional<std::string>& identity,
                                                     Platform& platform,
                                                     const OpenOptions& options) {
  tav_log::Span span = TAV_SPAN("tav_driver", "open device", tav_log::text("path", path));
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "opening TAV device",
                tav_log::text("path", path));
  if (path.find('\0') != std::string_view::npos) {
    return span.end(std::unexpected(DriverError::invalid("NUL in path")));
  }
  const std::string system_path(path);
  const int fd = platform.open(system_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return span.end(std::unexpected(io_error("open TAV device")));

  if (auto locked = take_lock(platform, fd, system_path, identity, options); !locked) {
    (void)platform.close(fd);  // the lock's failure is the one reported
    return span.end(std::unexpected(std::move(locked.error())));
  }

  void* window = platform.map(fd, CONFIG_WINDOW_SIZE);
  if (window == nullptr) {
    // The close may overwrite errno: the error must name the mapping's cause.
    DriverError error = io_error("map configuration BAR");
    (void)platform.close(fd);  // the map's failure is the one reported
    return span.end(std::unexpected(std::move(error)));
  }

  // From here the device owns both, so every failure below releases them.
  Device device(platform, fd, static_cast<std::uint8_t*>(window), options.stop);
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
