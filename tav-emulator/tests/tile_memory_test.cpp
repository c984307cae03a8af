// The card's tile memory: what is written reads back in place, the rest
// reads as zero, clearing gives every page back, and resident memory follows
// the bytes written.
#include "tav_emulator/tile_memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tav_emulator {
namespace {

constexpr std::uint32_t BASE = TileMemory::BASE;
constexpr std::uint32_t END = TileMemory::END;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// How many pages of [data, data + size) are resident (data page-aligned).
std::size_t resident_pages(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> pages((size + page_size() - 1) / page_size());
  if (::mincore(const_cast<std::uint8_t*>(data), size, pages.data()) != 0) return SIZE_MAX;
  std::size_t resident = 0;
  for (unsigned char page : pages) resident += page & 1;
  return resident;
}

TEST(TileMemory, WritesReadBackWithZerosAroundThem) {
  TileMemory memory;
  EXPECT_EQ(memory.read(3, BASE, 16), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(memory.written_end(3), BASE);

  const std::vector<std::uint8_t> low = pattern(1024, 1);
  const std::vector<std::uint8_t> high = pattern(3000, 9);
  ASSERT_TRUE(memory.write(3, BASE, low));
  ASSERT_TRUE(memory.write(3, 0x4C010 + 5000, high));
  // Physical tile numbers need not be small or dense.
  ASSERT_TRUE(memory.write(0xFFFFFFFF, END - 4, pattern(4, 200)));
  ASSERT_TRUE(memory.write(1000000, 0x50000, {}));

  std::vector<std::uint8_t> expected(0x4C010 + 5000 + 3000 - BASE, 0);
  std::copy(low.begin(), low.end(), expected.begin());
  std::copy(high.begin(), high.end(), expected.begin() + 0x10 + 5000);
  EXPECT_EQ(memory.read(3, BASE, expected.size()), expected);
  // Reading past the highest byte written gives zeros.
  std::vector<std::uint8_t> tail = memory.read(3, 0x4C010 + 5000 + 2990, 20);
  EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.begin() + 10),
            std::vector<std::uint8_t>(high.end() - 10, high.end()));
  EXPECT_EQ(std::vector<std::uint8_t>(tail.begin() + 10, tail.end()),
            std::vector<std::uint8_t>(10, 0));
  EXPECT_EQ(memory.read(0xFFFFFFFF, END - 4, 4), pattern(4, 200));
  EXPECT_EQ(memory.read(4, BASE, 8), std::vector<std::uint8_t>(8, 0));

  // A later write over earlier bytes replaces them; the end does not shrink.
  ASSERT_TRUE(memory.write(3, BASE + 2, pattern(2, 77)));
  EXPECT_EQ(memory.read(3, BASE + 2, 2), pattern(2, 77));

  EXPECT_EQ(memory.tile_count(), 3u);
  EXPECT_EQ(memory.written_end(3), 0x4C010u + 5000 + 3000);
  EXPECT_EQ(memory.written_end(0xFFFFFFFF), END);
  // An empty write still marks the tile as written up to its address.
  EXPECT_EQ(memory.written_end(1000000), 0x50000u);
  EXPECT_EQ(memory.stored_bytes(), (0x10u + 8000) + (END - BASE) + (0x50000 - BASE));
}

TEST(TileMemory, PlaceGivesRoomInPlaceAndRefusesRangesOutsideTheWindow) {
  TileMemory memory;
  auto room = memory.place(7, 0x4C010, 992 * 3);
  ASSERT_TRUE(room);
  ASSERT_EQ(room->size(), 992u * 3);
  (*room)[0] = 0x11;
  (*room)[992 * 3 - 1] = 0x22;
  const std::vector<std::uint8_t> back = memory.read(7, 0x4C010, 992 * 3);
  EXPECT_EQ(back.front(), 0x11);
  EXPECT_EQ(back.back(), 0x22);
  EXPECT_EQ(memory.written_end(7), 0x4C010u + 992 * 3);
  // The same range again is the same memory.
  EXPECT_EQ(memory.place(7, 0x4C010, 1)->data(), room->data());

  struct Case {
    std::uint32_t address;
    std::size_t size;
  };
  for (const Case c : {Case{BASE - 1, 1}, Case{END, 1}, Case{END - 4, 5}, Case{END + 16, 0},
                       Case{BASE, TileMemory::TILE_BYTES + 1}, Case{0, SIZE_MAX}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.size);
    EXPECT_FALSE(memory.place(8, c.address, c.size));
    if (c.size <= TileMemory::TILE_BYTES + 1) {
      EXPECT_FALSE(memory.write(8, c.address, std::vector<std::uint8_t>(c.size)));
    }
  }
  EXPECT_EQ(memory.tile_count(), 1u);
  EXPECT_TRUE(memory.place(8, END, 0));
  EXPECT_TRUE(memory.place(9, BASE, TileMemory::TILE_BYTES));
}

TEST(TileMemory, ClearForgetsEveryTileAndItsBytes) {
  TileMemory memory;
  ASSERT_TRUE(memory.write(1, BASE, std::vector<std::uint8_t>(8192, 0xAA)));
  ASSERT_TRUE(memory.write(2, BASE, std::vector<std::uint8_t>(100, 0xBB)));
  const std::uint8_t* first_window = memory.place(1, BASE, 0)->data();
  memory.clear();
  EXPECT_EQ(memory.tile_count(), 0u);
  EXPECT_EQ(memory.stored_bytes(), 0u);
  EXPECT_EQ(memory.written_end(1), BASE);
  EXPECT_EQ(memory.read(1, BASE, 16), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(resident_pages(first_window, 2 * TileMemory::TILE_BYTES), 0u);

  // The next tile takes the first window again: what tile 1 left there is
  // gone, not merely hidden behind the new end.
  ASSERT_TRUE(memory.write(5, BASE + 8191, std::vector<std::uint8_t>{0x01}));
  std::vector<std::uint8_t> expected(8192, 0);
  expected.back() = 0x01;
  EXPECT_EQ(memory.read(5, BASE, 8192), expected);
}

TEST(TileMemory, ResidentMemoryFollowsTheBytesWritten) {
  TileMemory memory;
  // A 128 KiB image on each of 64 tiles: only those pages come in, not the
  // 624 KiB windows around them nor huge pages spanning several windows.
  constexpr std::size_t IMAGE = 128 * 1024;
  const std::vector<std::uint8_t> image = pattern(IMAGE, 3);
  const std::uint8_t* first = nullptr;
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    ASSERT_TRUE(memory.write(tile, BASE, image));
    if (tile == 0) first = memory.place(0, BASE, 0)->data();
  }
  const std::size_t resident = resident_pages(first, 64 * TileMemory::TILE_BYTES);
  EXPECT_GE(resident, 64 * IMAGE / page_size());
  EXPECT_LE(resident, 64 * (IMAGE / page_size() + 1));
  EXPECT_EQ(memory.stored_bytes(), 64 * IMAGE);
}

TEST(TileMemory, HoldsAtMostMaxTilesAndKeepsThemWhenFull) {
  TileMemory memory;
  for (std::uint32_t tile = 0; tile < TileMemory::MAX_TILES; ++tile) {
    ASSERT_TRUE(
        memory.write(tile * 3, BASE, std::vector<std::uint8_t>{static_cast<std::uint8_t>(tile)}));
  }
  EXPECT_FALSE(memory.write(1, BASE, std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(memory.place(1, BASE, 0));
  // Tiles already held still take writes.
  EXPECT_TRUE(memory.write(3 * 4095, BASE + 1, std::vector<std::uint8_t>{9}));
  EXPECT_EQ(memory.read(3 * 4095, BASE, 2), (std::vector<std::uint8_t>{0xFF, 9}));
  EXPECT_EQ(memory.tile_count(), TileMemory::MAX_TILES);
  memory.clear();
  EXPECT_TRUE(memory.write(1, BASE, std::vector<std::uint8_t>{1}));
}

TEST(TileMemory, MovingHandsTheArenaOver) {
  TileMemory memory;
  ASSERT_TRUE(memory.write(4, BASE, pattern(64, 5)));
  TileMemory moved = std::move(memory);
  EXPECT_EQ(moved.read(4, BASE, 64), pattern(64, 5));
  ASSERT_TRUE(moved.write(4, BASE + 64, pattern(8, 1)));
  EXPECT_EQ(moved.written_end(4), BASE + 72);
  EXPECT_EQ(memory.tile_count(), 0u);
  // The moved-from memory starts afresh and does not share the arena.
  ASSERT_TRUE(memory.write(4, BASE, pattern(64, 99)));
  EXPECT_EQ(moved.read(4, BASE, 64), pattern(64, 5));

  TileMemory assigned;
  ASSERT_TRUE(assigned.write(1, BASE, pattern(4, 1)));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.read(4, BASE, 64), pattern(64, 5));
  EXPECT_EQ(assigned.written_end(1), BASE);
}

}  // namespace
}  // namespace tav_emulator
