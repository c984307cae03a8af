// Tile memory initialisation through the hardware autoloader.
#include <utility>

#include "tav_driver/device.hpp"
#include "tav_driver/loader_registers.hpp"
#include "tav_driver/sync_marks.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {

// Runs two autoloader operations. The first streams the prefix into the data register, then runs
// the prefix command and waits. The second runs the tile-memory command for tile_count tiles, with
// the same size and load pointer.
std::expected<void, DriverError> Device::initialize_tile_memory(
    std::size_t tile_count, std::span<const std::uint8_t> prefix) const {
  if (tile_count < 1 || tile_count > AUTOLOADER_MAX_TILES || prefix.empty() ||
      prefix.size() % AUTOLOADER_PREFIX_UNIT != 0 || prefix.size() > AUTOLOADER_MAX_PREFIX) {
    return std::unexpected(DriverError::invalid("invalid autoloader memory initialization"));
  }
  // load_pointer is the index of the last 32-bit word before masking. A 64-byte prefix has 16
  // words, so the pointer is 15.
  const auto kib = static_cast<std::uint32_t>(prefix.size() / AUTOLOADER_PREFIX_UNIT);
  const auto load_pointer = static_cast<std::uint32_t>((prefix.size() / 4 - 1) & AUTOLOADER_LOAD_POINTER_MASK);

  // One span per autoloader operation: streaming the prefix and running it,
  // then initialising tile memory.
  tav_log::Span operation =
      TAV_SPAN("tav_driver", "autoloader operation", tav_log::text("operation", "prefix"),
               tav_log::number("bytes", prefix.size()));
  if (auto written = write_config(AUTOLOADER_CONTROL, 0); !written)
    return operation.end(std::move(written));
  for (std::size_t word = 0; word < prefix.size() / 4; ++word) {
    const std::uint8_t* bytes = prefix.data() + 4 * word;
    // Assembles each word little-endian: bytes 01 02 03 04 become 0x04030201.
    const std::uint32_t value =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    if (auto written = write_config(AUTOLOADER_DATA, value); !written)
      return operation.end(std::move(written));
    // After every AUTOLOADER_READBACK_WORDS data words the control register is read. Its value is
    // discarded; only a failed read stops the stream.
    if (word % AUTOLOADER_READBACK_WORDS == AUTOLOADER_READBACK_WORDS - 1) {
      if (auto read = read_config(AUTOLOADER_CONTROL); !read) {
        return operation.end(std::unexpected(std::move(read.error())));
      }
    }
  }
  // The prefix zone carries kib shifted left by 10, whereas the tile zone below carries kib
  // unshifted.
  if (auto written = write_config(AUTOLOADER_ZONE, AUTOLOADER_PREFIX_ZONE | kib << 10); !written) {
    return operation.end(std::move(written));
  }
  if (auto written = write_config(AUTOLOADER_CONTROL, load_pointer | AUTOLOADER_PREFIX_COMMAND);
      !written) {
    return operation.end(std::move(written));
  }
  // The prefix operation must finish before the zone register is reprogrammed for tile memory.
  if (auto waited = wait_autoloader(AUTOLOADER_TIMEOUT); !waited)
    return operation.end(std::move(waited));
  operation.end();
  operation =
      TAV_SPAN("tav_driver", "autoloader operation", tav_log::text("operation", "tile memory"),
               tav_log::number("tile_count", tile_count));
  if (auto written = write_config(AUTOLOADER_ZONE, AUTOLOADER_TILE_ZONE | kib); !written) {
    return operation.end(std::move(written));
  }
  // The field holds tile_count - 1, so one tile encodes as 0. The range check above keeps this
  // from underflowing.
  const auto tiles_field = static_cast<std::uint32_t>(tile_count - 1) << AUTOLOADER_TILE_COUNT_SHIFT;
  if (auto written =
          write_config(AUTOLOADER_CONTROL, tiles_field | AUTOLOADER_TILE_COMMAND | load_pointer);
      !written) {
    return operation.end(std::move(written));
  }
  return operation.end(wait_autoloader(AUTOLOADER_TIMEOUT));
}

// The deadline is fixed once. Status is checked before the deadline and the stop request, so a
// load that finishes late still succeeds. Between polls the loop sleeps for
// AUTOLOADER_POLL_INTERVAL.
std::expected<void, DriverError> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const std::chrono::nanoseconds deadline = detail::deadline_after(platform().now(), timeout);
  for (;;) {
    std::expected<std::uint32_t, DriverError> status = read_config(AUTOLOADER_CONTROL);
    if (!status) return std::unexpected(std::move(status.error()));
    if ((*status & AUTOLOADER_BUSY) == 0) return {};
    if (platform().now() >= deadline) {
      return std::unexpected(DriverError::timeout("hardware autoloader"));
    }
    if (stop_requested()) return std::unexpected(stopped_error());
    platform().sleep(AUTOLOADER_POLL_INTERVAL);
  }
}

}  // namespace tav_driver
