// The load sequence: bootloader installation, the batches of tile images
// through the transport, the sentinel, execution and initial
// synchronisation.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "framing.hpp"
#include "tav_driver/buffer_attachments.hpp"
#include "tav_driver/exchange_buffer_guard.hpp"
#include "tav_driver/frame.hpp"
#include "tav_driver/host_buffer.hpp"
#include "tav_driver/loader.hpp"
#include "tav_driver/loader_registers.hpp"
#include "tav_driver/registers.hpp"
#include "tav_log/log.hpp"
#include "tav_log/span.hpp"

namespace tav_driver {
namespace {

constexpr std::string_view TARGET = "tav_driver";

// The card reads the transport on its own: everything written to it must be
// visible before the register access that tells the card to read it.
void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

std::optional<std::uint32_t> lowest_segment_address(const tav_package::TileImage& tile) {
  std::optional<std::uint32_t> lowest;
  for (const tav_package::Segment& segment : tile.segments) {
    if (!lowest || segment.address < *lowest) lowest = segment.address;
  }
  return lowest;
}

// Rebuilds one tile's image, pads it and frames it straight into the
// transport at `cursor`, with its slot table entry. Returns the new cursor.
[[nodiscard]] std::expected<std::size_t, DriverError> place_tile(
    const tav_package::Application& app, const tav_package::TileImage& tile, std::size_t slot,
    std::size_t cursor, std::span<std::uint8_t> transport) {
  const std::uint32_t physical = tile.physical_tile;
  const std::optional<std::uint32_t> lowest = lowest_segment_address(tile);
  if (lowest != SECONDARY_LOADER_ADDRESS) {
    const std::string shown = lowest ? fmt::format("Some({})", *lowest) : std::string("None");
    return std::unexpected(DriverError::invalid(
        fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", physical, shown,
                    SECONDARY_LOADER_ADDRESS)));
  }
  std::expected<std::vector<std::uint8_t>, tav_package::PackageError> image =
      app.tile_image(physical);
  if (!image) return std::unexpected(DriverError(std::move(image.error())));

  // The padding is not materialised: framing writes zeros past the image's
  // end, which is exactly the framed form of the padded image.
  const std::size_t padded_size = std::max(image->size(), MIN_TILE_IMAGE_SIZE);
  const std::size_t frames = frame_count(padded_size);
  if (frames > MAX_FRAMES_PER_TILE) {
    return std::unexpected(DriverError::invalid(fmt::format(
        "tile {} application image needs {} frames, but the secondary loader accepts at most {}; "
        "image ends beyond 0x{:x}",
        physical, frames, MAX_FRAMES_PER_TILE, IMAGE_END_LIMIT)));
  }
  const std::size_t framed_size = frames * FRAME_SIZE;
  if (framed_size > transport.size() - cursor) {
    return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  encode_slot_entry(SlotEntry{.offset = static_cast<std::uint32_t>(cursor),
                              .frames = static_cast<std::uint32_t>(frames)},
                    std::span<std::uint8_t, SLOT_ENTRY_SIZE>(
                        transport.data() + slot * SLOT_ENTRY_SIZE, SLOT_ENTRY_SIZE));
  detail::frame_padded_into(transport.subspan(cursor, framed_size), physical, *image, padded_size);
  return cursor + framed_size;
}

// Lays out one batch in the transport: cleared, then the slot table and the
// framed images from FIRST_FRAME_OFFSET. Returns the bytes used.
[[nodiscard]] std::expected<std::size_t, DriverError> fill_batch(
    const tav_package::Application& app, std::size_t first, std::span<std::uint8_t> transport) {
  std::memset(transport.data(), 0, transport.size());
  std::size_t cursor = FIRST_FRAME_OFFSET;
  for (std::size_t slot = 0; slot < TILES_PER_BATCH; ++slot) {
    std::expected<std::size_t, DriverError> next =
        place_tile(app, app.tiles[first + slot], slot, cursor, transport);
    if (!next) return next;
    cursor = *next;
  }
  return cursor;
}

// A mark wait of the load whose every error is reported as a timeout of the
// named step, except a requested stop, which its caller must be able to tell
// from a card that did not answer.
[[nodiscard]] std::expected<void, DriverError> wait_for_card(const Device& device,
                                                             std::string_view step) {
  std::expected<void, DriverError> waited =
      device.wait_mark(HSP_SYNC_CONTROL_A, 0, LOAD_MARK_TIMEOUT);
  if (!waited && !is_stopped(waited.error())) {
    return std::unexpected(
        DriverError::timeout(fmt::format("{}: {}", step, waited.error().display())));
  }
  return {};
}

}  // namespace

std::expected<void, DriverError> Loader::load(const tav_package::Application& app,
                                              std::uint32_t final_mark,
                                              const LoadProgressCallback& progress) const {
  tav_log::Span span =
      TAV_SPAN(TARGET, "load application", tav_log::number("tile_count", app.tiles.size()),
               tav_log::number("final_mark", final_mark));
  const Device& device = *device_;
  if (auto valid = app.validate(); !valid) {
    return span.end(std::unexpected(DriverError(std::move(valid.error()))));
  }
  const std::size_t tile_count = app.tiles.size();
  TAV_LOG_EVENT(tav_log::Level::Info, TARGET, "loading application",
                tav_log::number("tile_count", tile_count),
                tav_log::number("final_mark", final_mark));
  if (tile_count == 0 || tile_count % TILES_PER_BATCH != 0 || tile_count > MAX_LOAD_TILES) {
    return span.end(
        std::unexpected(DriverError::invalid("tile count is not complete loader batches")));
  }
  if (device.stop_requested()) return span.end(std::unexpected(stopped_error()));
  if (auto installed = install_bootloader(tile_count); !installed)
    return span.end(std::move(installed));
  if (auto written = device.write_config(LOAD_SETUP_REGISTER, LOAD_SETUP_VALUE); !written) {
    return span.end(std::move(written));
  }

  tav_log::Span prepare =
      TAV_SPAN(TARGET, "prepare transport", tav_log::number("bytes", TRANSPORT_SIZE));
  // Destroyed in reverse order on every path: the guard restores the
  // exchange buffers, the attachments detach buffer 0, the transport goes.
  std::expected<HostBuffer, DriverError> transport = HostBuffer::create(TRANSPORT_SIZE, pages_);
  if (!transport) return span.end(prepare.end(std::unexpected(std::move(transport.error()))));
  BufferAttachments attachments(device);
  if (auto attached =
          attachments.attach(TRANSPORT_BUFFER_INDEX, transport->data(), transport->size());
      !attached) {
    return span.end(prepare.end(std::move(attached)));
  }
  std::expected<ExchangeBufferGuard, DriverError> guard = ExchangeBufferGuard::create(device);
  if (!guard) return span.end(prepare.end(std::unexpected(std::move(guard.error()))));
  if (auto restored = guard->restore_primary(); !restored) {
    return span.end(prepare.end(std::move(restored)));
  }
  prepare.end();

  const std::size_t batches = tile_count / TILES_PER_BATCH;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    // Between batches the card holds nothing of ours: the guard, the
    // attachment and the transport unwind as after any failure.
    if (device.stop_requested()) return span.end(std::unexpected(stopped_error()));
    const std::size_t first = batch * TILES_PER_BATCH;
    tav_log::Span batch_span = TAV_SPAN(TARGET, "batch", tav_log::number("batch", batch),
                                        tav_log::number("first_tile", first));
    tav_log::Span fill_span = TAV_SPAN(TARGET, "fill batch");
    std::expected<std::size_t, DriverError> used = fill_batch(app, first, transport->bytes_mut());
    if (!used)
      return span.end(batch_span.end(fill_span.end(std::unexpected(std::move(used.error())))));
    full_fence();
    TAV_SPAN_ADD(fill_span, tav_log::number("transport_bytes", *used));
    fill_span.end();
    TAV_LOG_EVENT(tav_log::Level::Debug, TARGET, "submitting application tile batch",
                  tav_log::number("batch", batch), tav_log::number("first_tile", first),
                  tav_log::number("transport_bytes", *used));
    if (auto marked = device.set_mark(1); !marked)
      return span.end(batch_span.end(std::move(marked)));
    if (auto waited = wait_for_card(device, fmt::format("bootloader batch {}", batch)); !waited) {
      return span.end(batch_span.end(std::move(waited)));
    }
    if (progress) progress(LoadProgress{batch + 1, batches, first + TILES_PER_BATCH, tile_count});
  }

  std::memset(transport->data(), TRANSPORT_SENTINEL, transport->size());
  full_fence();
  {
    tav_log::Span step = TAV_SPAN(TARGET, "before execute sentinel");
    if (auto waited = wait_for_card(device, "before execute sentinel"); !waited) {
      return span.end(step.end(std::move(waited)));
    }
  }
  {
    tav_log::Span step = TAV_SPAN(TARGET, "execute mark");
    if (auto marked = device.set_mark(1); !marked) return span.end(step.end(std::move(marked)));
    if (auto waited = wait_for_card(device, "execute sentinel"); !waited) {
      return span.end(step.end(std::move(waited)));
    }
  }
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  {
    tav_log::Span step = TAV_SPAN(TARGET, "final mark", tav_log::number("mark", mark));
    if (auto marked = device.set_mark(mark); !marked) return span.end(step.end(std::move(marked)));
    if (auto waited = wait_for_card(device, "application initial sync"); !waited) {
      return span.end(step.end(std::move(waited)));
    }
  }
  if (auto restored = guard->restore_all(); !restored) return span.end(std::move(restored));
  TAV_LOG_EVENT(tav_log::Level::Info, TARGET,
                "application loaded and initial synchronization completed",
                tav_log::number("tile_count", tile_count));
  return {};
}

}  // namespace tav_driver
