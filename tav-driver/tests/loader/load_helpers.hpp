// Test helpers for the load sequence: applications, a loader over the
// default bootloader, the card's view of what it received, and the load's
// device operations condensed from the card's trace.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "emulated_card.hpp"
#include "tav_driver/exchange_buffer.hpp"
#include "tav_driver/loader.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_emulator/peripheral.hpp"
#include "tav_fixtures/canonical.hpp"

namespace tav_driver::testing {

inline tav_package::Application canonical(std::uint32_t tiles) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = tiles;
  return tav_fixtures::canonical_application(options);
}

// Replaces the segments of the tile at `index` with one segment at
// `address` of `memory_size` bytes whose first bytes are initialised.
inline void set_single_segment(tav_package::Application& app, std::size_t index,
                               std::uint32_t address, std::uint32_t memory_size,
                               std::size_t data_bytes = 100) {
  std::vector<std::uint8_t> data(std::min<std::size_t>(data_bytes, memory_size));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253 + 1);
  app.tiles[index].segments = {tav_package::Segment{
      .address = address, .memory_size = memory_size, .data = std::move(data), .flags = 0}};
}

[[nodiscard]] inline std::expected<void, DriverError> load(const LoaderCard& card,
                                                           const tav_package::Application& app,
                                                           std::uint32_t final_mark = 23) {
  const auto loader = Loader::create(card.dev(), default_bootloader_elf());
  if (!loader) return std::unexpected(loader.error());
  return loader->load(app, final_mark);
}

inline std::size_t expected_frames(std::size_t image_size) {
  return (std::max<std::size_t>(image_size, 16692) + 991) / 992;
}

// For every tile, in package order: the card received it in that order,
// with the frames its padded image needs, and its memory from 0x4C010
// holds the image followed by zeros up to the end of the last frame; the
// bootloader is in place below.
inline void expect_card_holds(const LoaderCard& card, const tav_package::Application& app) {
  const tav_emulator::LoaderModel& model = card.model();
  std::vector<std::uint32_t> order;
  for (const auto& tile : app.tiles) order.push_back(tile.physical_tile);
  ASSERT_EQ(model.tiles_received(), order);
  const std::vector<std::uint8_t> bootloader = padded_bootloader(3000);
  ASSERT_EQ(model.bootloader(), bootloader);
  for (const auto& tile : app.tiles) {
    const auto image = app.tile_image(tile.physical_tile);
    ASSERT_TRUE(image);
    const std::size_t frames = expected_frames(image->size());
    ASSERT_EQ(model.frames_received(tile.physical_tile), frames) << "tile " << tile.physical_tile;
    std::vector<std::uint8_t> expected = *image;
    expected.resize(frames * 992, 0);
    if (model.read_tile_memory(tile.physical_tile, 0x4C010, expected.size()) != expected) {
      ADD_FAILURE() << "tile " << tile.physical_tile << " holds other bytes than its image";
      return;
    }
    if (tile.physical_tile < model.initialized_tiles() &&
        model.read_tile_memory(tile.physical_tile, 0x4C000, 16) !=
            std::vector<std::uint8_t>(bootloader.begin(), bootloader.begin() + 16)) {
      ADD_FAILURE() << "tile " << tile.physical_tile << " lost the bootloader's first bytes";
      return;
    }
  }
}

// The load's device operations after the autoloader, one token each:
// "0x3044=0x800", "attach 0 size 0x2842000", "detach 0", "mark 1", the
// exchange buffer control writes as "xb[i]=parked", "xb[i]=op" (its
// operational value) or "xb[i]=0x..", and "ccsr=0x...".
inline std::vector<std::string> load_operations(const tav_emulator::Card& card) {
  std::vector<std::string> out;
  for (const tav_emulator::TraceEntry& e : card.trace().entries()) {
    using Kind = tav_emulator::TraceEntry::Kind;
    if (e.kind == Kind::Request) {
      if (e.error != 0) {
        out.push_back(fmt::format("request 0x{:x} refused", e.request));
      } else if (const auto* attach = std::get_if<tav_emulator::AttachBufferRecord>(&e.record);
                 attach != nullptr && e.request == REQUEST_ATTACH_BUFFER) {
        out.push_back(fmt::format("attach {} size 0x{:x}", attach->index, attach->size));
      } else if (e.request == REQUEST_DETACH_BUFFER) {
        out.push_back(fmt::format("detach {}", e.argument));
      } else {
        out.push_back(fmt::format("request 0x{:x}", e.request));
      }
      continue;
    }
    if (e.kind != Kind::Write) continue;
    if (e.offset == 0x3044) {
      out.push_back(fmt::format("0x3044=0x{:x}", e.value));
    } else if (e.offset == HSP_SYNC_CONTROL_A) {
      out.push_back(fmt::format("mark {}", e.value));
    } else if (e.offset == CCSR_REGISTER) {
      out.push_back(fmt::format("ccsr=0x{:x}", e.value));
    } else {
      for (std::size_t i = 0; i < xb::INSTANCE_COUNT; ++i) {
        if (xb::address(i) != e.offset) continue;
        const std::string value = e.value == xb::PARKED ? "parked"
                                  : e.value == xb::control(static_cast<std::uint32_t>(i / 8))
                                      ? "op"
                                      : fmt::format("0x{:x}", e.value);
        out.push_back(fmt::format("xb[{}]={}", i, value));
      }
    }
  }
  return out;
}

// Token builders for load_operations.
inline void add_park(std::vector<std::string>& out, std::uint32_t saved_ccsr) {
  for (int i = 0; i < 16; ++i) out.push_back(fmt::format("xb[{}]=parked", i));
  out.push_back(fmt::format("ccsr=0x{:x}", saved_ccsr & 0xFFFFFBFD));
}
inline void add_restore_primary(std::vector<std::string>& out) {
  for (int i = 0; i < 8; ++i) out.push_back(fmt::format("xb[{}]=op", i));
}
inline void add_restore_all(std::vector<std::string>& out, std::uint32_t saved_ccsr) {
  for (int i = 0; i < 16; ++i) out.push_back(fmt::format("xb[{}]=op", i));
  out.push_back(fmt::format("ccsr=0x{:x}", saved_ccsr));
}

// Everything the load does on the device up to the first batch mark.
inline std::vector<std::string> operations_until_batches(std::uint32_t saved_ccsr) {
  std::vector<std::string> out = {"0x3044=0x800", "attach 0 size 0x2842000"};
  add_park(out, saved_ccsr);
  add_restore_primary(out);
  return out;
}

// The value the card's CCSR holds when a load starts in these tests, so
// that the parked and restored values differ.
inline constexpr std::uint32_t TEST_CCSR = 0xFFFFFFFF;

// Leaves `value` in HSP register 0x302C after the `occurrence`-th mark the
// loader model answered in `phase`: the host's wait for that mark fails.
class HoldMarkAfter final : public tav_emulator::Peripheral {
 public:
  HoldMarkAfter(tav_emulator::LoaderModel::Phase phase, std::uint32_t value, int occurrence = 1)
      : phase_(phase), value_(value), left_(occurrence) {}
  void on_store(tav_emulator::Card& card, std::uint32_t offset, std::uint32_t value) override {
    if (left_ == 0 || offset != HSP_SYNC_CONTROL_A || (value & 0xFFFF) == 0) return;
    if (card.find_peripheral<tav_emulator::LoaderModel>()->phase() != phase_) return;
    if (--left_ == 0) card.set_reg(HSP_SYNC_CONTROL_A, value_);
  }

 private:
  tav_emulator::LoaderModel::Phase phase_;
  std::uint32_t value_;
  int left_;
};

// Shows `value` in HSP register 0x302C as soon as the transport holds the
// sentinel, so the wait that follows the sentinel fails.
class HoldMarkAtSentinel final : public tav_emulator::Peripheral {
 public:
  explicit HoldMarkAtSentinel(std::uint32_t value) : value_(value) {}
  void on_store(tav_emulator::Card&, std::uint32_t, std::uint32_t) override {}
  void on_load(tav_emulator::Card& card, std::uint32_t offset) override {
    if (fired_ || offset != HSP_SYNC_CONTROL_A || card.attachment(0) == nullptr) return;
    std::byte first[1];
    if (!card.read_host(0, 0, first) || first[0] != std::byte{0xFF}) return;
    card.set_reg(HSP_SYNC_CONTROL_A, value_);
    fired_ = true;
  }

 private:
  std::uint32_t value_;
  bool fired_ = false;
};

}  // namespace tav_driver::testing
