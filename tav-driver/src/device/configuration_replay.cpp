// Configuration image replay and the HSP clear that ends it.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "tav_driver/configuration_image.hpp"
#include "tav_driver/device.hpp"
#include "tav_log/log.hpp"

namespace tav_driver {

// Reads a little-endian 32-bit word at `offset`, so the bytes 01 02 03 04 give 0x04030201. A short
// read returns an invalid error instead of reading past the end.
std::expected<std::uint32_t, DriverError> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset) {
  // The first test guards the subtraction against wrapping. With 10 bytes, offset 7 leaves 3 and
  // fails, while offset 6 leaves 4 and succeeds.
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return std::unexpected(DriverError::invalid("truncated data"));
  }
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Replays recorded register writes from an image laid out as magic, a 32-bit record count and then
// the records, each an offset word followed by a value word. Any error ends the span with that
// error, and writes already made stay made.
std::expected<void, DriverError> Device::replay_configuration(
    std::span<const std::uint8_t> bytes) const {
  tav_log::Span span =
      TAV_SPAN("tav_driver", "replay configuration", tav_log::number("bytes", bytes.size()));
  // The size test runs first, so the magic comparison never reads beyond the span.
  if (bytes.size() < CONFIG_IMAGE_HEADER_SIZE ||
      !std::equal(CONFIG_IMAGE_MAGIC.begin(), CONFIG_IMAGE_MAGIC.end(), bytes.begin())) {
    return span.end(std::unexpected(DriverError::invalid("bad configuration image")));
  }
  // The record count sits directly after the magic.
  std::expected<std::uint32_t, DriverError> count = read_u32(bytes, CONFIG_IMAGE_MAGIC.size());
  if (!count) return span.end(std::unexpected(std::move(count.error())));
  TAV_LOG_EVENT(tav_log::Level::Info, "tav_driver", "replaying device configuration",
                tav_log::number("register_writes", *count));

  // 64-bit arithmetic: a count near 2^32 must not wrap to a small size.
  const std::uint64_t expected_size =
      CONFIG_IMAGE_HEADER_SIZE + CONFIG_IMAGE_RECORD_SIZE * static_cast<std::uint64_t>(*count);
  // An exact match is required, so trailing bytes and short images are both rejected before any
  // register is touched.
  if (static_cast<std::uint64_t>(bytes.size()) != expected_size) {
    return span.end(std::unexpected(DriverError::invalid("bad configuration image size")));
  }

  std::uint64_t discarded = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // This stays below bytes.size(), because the size check above matched the count exactly.
    const std::size_t record = CONFIG_IMAGE_HEADER_SIZE + CONFIG_IMAGE_RECORD_SIZE * i;
    std::expected<std::uint32_t, DriverError> offset = read_u32(bytes, record);
    if (!offset) return span.end(std::unexpected(std::move(offset.error())));
    // The value word sits 4 bytes into the record, after the offset word.
    std::expected<std::uint32_t, DriverError> value = read_u32(bytes, record + 4);
    if (!value) return span.end(std::unexpected(std::move(value.error())));

    // Captured writes of the synchronisation protocol are not configuration.
    if (*offset == HSP_SYNC_CONTROL_A || *offset == HSP_SYNC_CONTROL_B) {
      // Skipped writes are only counted here and logged at the end.
      ++discarded;
      continue;
    }
    // write_config rejects misaligned or out-of-window offsets, so a bad record stops the replay
    // at that record.
    if (auto written = write_config(*offset, *value); !written) return span.end(std::move(written));
    // The value read here is dropped, and only a failed read stops the replay.
    if (auto read_back = read_config(CCSR_REGISTER); !read_back) {
      return span.end(std::unexpected(std::move(read_back.error())));
    }
  }

  // The clear runs only after every record has been replayed without error.
  if (auto cleared = clear_host_sync_marks(); !cleared) return span.end(std::move(cleared));
  TAV_LOG_EVENT(tav_log::Level::Debug, "tav_driver", "discarded captured HSP protocol writes",
                tav_log::number("skipped_host_sync_writes", discarded));
  return {};
}

// Writes 0 to control A and then to control B, reading each one back. It fails at the first
// register whose masked value is nonzero, so B is left untouched when A does not clear.
std::expected<void, DriverError> Device::clear_host_sync_marks() const {
  for (const std::uint32_t reg : {HSP_SYNC_CONTROL_A, HSP_SYNC_CONTROL_B}) {
    if (auto written = write_config(reg, 0); !written) return written;
    std::expected<std::uint32_t, DriverError> value = read_config(reg);
    if (!value) return std::unexpected(std::move(value.error()));
    // Only the bits set in MAX_HSP_MARK must read zero.
    const std::uint32_t observed = *value & MAX_HSP_MARK;
    if (observed != 0) {
      return std::unexpected(DriverError::invalid(
          fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed)));
    }
  }
  return {};
}

}  // namespace tav_driver
