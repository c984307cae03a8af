// Test helpers for the loader model: a card with the model, driven register
// by register as a host would, with a transport buffer the test lays out
// itself (slot table and frames encoded byte by byte here, independently of
// the host library).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "tav_emulator/loader_model.hpp"

namespace tav_emulator::testing {

inline constexpr std::uint32_t CONTROL = 0x2068;
inline constexpr std::uint32_t ZONE = 0x206C;
inline constexpr std::uint32_t DATA = 0x2070;
inline constexpr std::uint32_t MARKS = 0x302C;

struct LoaderTestCard {
  explicit LoaderTestCard(Settings settings = {}, LoaderModelOptions options = {})
      : open(unruled(std::move(settings))) {
    auto owned = std::make_unique<LoaderModel>(options);
    model = owned.get();
    open.card.add_peripheral(std::move(owned));
    open.bring_up();
  }

  Card& card() { return open.card; }

  // Streams `words` as the autoloader prefix with a status read after every
  // 32nd word, as the host does.
  void stream_prefix(const std::vector<std::uint32_t>& words) {
    open.store(CONTROL, 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
      open.store(DATA, words[i]);
      if (i % 32 == 31) (void)open.load(CONTROL);
    }
  }
  // Polls the control register until the busy bit clears (at most `polls`
  // times, 100 us apart); whether it cleared.
  bool wait_idle(int polls = 100000) {
    for (int i = 0; i < polls; ++i) {
      if ((open.load(CONTROL) & 0x100) == 0) return true;
      card().sleep(std::chrono::microseconds(100));
    }
    return false;
  }
  // The whole autoloader sequence for `tiles` tiles and a prefix of `kib` KiB.
  void initialize(std::uint32_t tiles, std::uint32_t kib = 1) {
    std::vector<std::uint32_t> words(kib * 256);
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] = 0xB0070000u + static_cast<std::uint32_t>(i);
    stream_prefix(words);
    open.store(ZONE, 0x2000000 | kib << 10);
    open.store(CONTROL, 0x10013F);
    ASSERT_TRUE(wait_idle());
    open.store(ZONE, 0x209C000 | kib);
    open.store(CONTROL, (tiles - 1) << 9 | 0x13F);
    ASSERT_TRUE(wait_idle());
  }

  // A transport of `size` bytes attached as buffer 0, and 0x3044 set.
  void attach_transport(std::size_t size) {
    transport.assign(size, std::byte{0});
    open.store(0x3044, 0x800);
    ASSERT_EQ(open.attach(0, static_cast<std::uint32_t>(size), address_of(transport.data())), 0);
  }

  void put32(std::size_t at, std::uint32_t value) { put_le(transport.data() + at, value, 4); }

  // Lays out one batch: slot s holds tile tiles[s] with frames[s] frames,
  // back to back from 4096; payload byte j of frame k of a tile is
  // payload_byte(tile, k, j). The rest of the transport is zero.
  void lay_out_batch(const std::vector<std::uint32_t>& tiles,
                     const std::vector<std::uint32_t>& frames) {
    std::size_t needed = 4096;
    for (const std::uint32_t f : frames) needed += 1024 * std::size_t{f};
    if (needed > transport.size()) {
      ADD_FAILURE() << "the batch needs " << needed << " transport bytes";
      return;
    }
    std::fill(transport.begin(), transport.end(), std::byte{0});
    std::size_t cursor = 4096;
    for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
      put32(8 * slot, static_cast<std::uint32_t>(cursor));
      put32(8 * slot + 4, frames[slot]);
      for (std::uint32_t k = 0; k < frames[slot]; ++k) {
        const std::size_t at = cursor + 1024 * std::size_t{k};
        put32(at, k);
        put32(at + 4, tiles[slot]);
        put32(at + 8, k + 1 == frames[slot] ? 0x08000000 : 0);
        for (std::size_t j = 0; j < 992; ++j) {
          transport[at + 16 + j] = std::byte{payload_byte(tiles[slot], k, j)};
        }
        std::fill_n(transport.begin() + static_cast<std::ptrdiff_t>(at + 1008), 16,
                    std::byte{0xFF});
      }
      cursor += 1024 * std::size_t{frames[slot]};
    }
  }
  // 64 slots: tiles first..first+63 with `frames` frames each.
  void lay_out_batch(std::uint32_t first, std::uint32_t frames = 1) {
    std::vector<std::uint32_t> tiles(64);
    for (std::uint32_t s = 0; s < 64; ++s) tiles[s] = first + s;
    lay_out_batch(tiles, std::vector<std::uint32_t>(64, frames));
  }

  static std::uint8_t payload_byte(std::uint32_t tile, std::uint32_t frame, std::size_t j) {
    return static_cast<std::uint8_t>(tile * 31 + frame * 7 + j + 1);
  }

  // Writes a mark and reports whether the card answered it (the register
  // reads 0 again).
  bool mark(std::uint32_t value) {
    open.store(MARKS, value);
    return (open.load(MARKS) & 0xFFFF) == 0;
  }

  OpenCard open;
  LoaderModel* model = nullptr;
  std::vector<std::byte> transport;
};

inline LoaderModelOptions model_options(
    bool check, bool keep, std::chrono::nanoseconds delay = std::chrono::microseconds(250)) {
  LoaderModelOptions options;
  options.check_transport = check;
  options.keep_tile_memory = keep;
  options.autoloader_delay = delay;
  return options;
}

// A transport with room for one batch of 64 single-frame tiles.
inline constexpr std::size_t SMALL_TRANSPORT = 4096 + 64 * 1024 + 8192;

}  // namespace tav_emulator::testing
