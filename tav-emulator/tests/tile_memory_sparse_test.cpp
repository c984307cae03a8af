// Tile memory under zeros: zeros written anywhere read back as zeros, cost
// no resident page where nothing else was written, and give a held page
// back when they cover it; framed sparse images read back byte for byte;
// and a refused write says why.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "loader_test_card.hpp"
#include "tav_emulator/tile_memory.hpp"
#include "tav_emulator/zero_bytes.hpp"
#include "tav_fixtures/sparse.hpp"

namespace tav_emulator {
namespace {

constexpr std::uint32_t BASE = TileMemory::BASE;
constexpr std::size_t PAGE = TileMemory::PAGE_BYTES;

bool small_pages() { return ::sysconf(_SC_PAGESIZE) == static_cast<long>(PAGE); }

// Which of the pages of [data, data + pages * PAGE) are resident, as the
// kernel reports them.
std::vector<bool> resident(const std::uint8_t* data, std::size_t pages) {
  std::vector<unsigned char> state(pages);
  if (::mincore(const_cast<std::uint8_t*>(data), pages * PAGE, state.data()) != 0) {
    ADD_FAILURE() << "mincore: " << std::strerror(errno);
    return std::vector<bool>(pages, true);
  }
  std::vector<bool> out(pages);
  for (std::size_t i = 0; i < pages; ++i) out[i] = (state[i] & 1) != 0;
  return out;
}

std::size_t count(const std::vector<bool>& pages) {
  return static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true));
}

std::vector<std::uint8_t> nonzero_pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(1 + (seed + i) % 251);
  return bytes;
}

// The window of `tile` (written at least once), for mincore.
const std::uint8_t* window_of(TileMemory& memory, std::uint32_t tile) {
  return memory.place(tile, BASE, 0)->data();
}

// One write of a case: `size` bytes at BASE + `offset`, zeros or data; a
// `data_at` byte inside a zero write (when not SIZE_MAX) is made nonzero.
struct Step {
  std::size_t offset;
  std::size_t size;
  bool zeros;
  std::size_t data_at = SIZE_MAX;
};

struct ZeroCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<bool> held;  // the first 8 pages afterwards
};

void PrintTo(const ZeroCase& c, std::ostream* out) { *out << c.name; }

class ZerosOverTileMemory : public ::testing::TestWithParam<ZeroCase> {};

// Every case is checked against a plain byte array that takes the same
// writes: the bytes must agree everywhere, and the pages the kernel holds
// must be exactly those the case expects.
TEST_P(ZerosOverTileMemory, ReadBackAsWrittenAndHoldOnlyPagesWithData) {
  if (!small_pages()) GTEST_SKIP() << "pages larger than 4 KiB are cleared, not given back";
  const ZeroCase& c = GetParam();
  constexpr std::size_t SPAN = 8 * PAGE;
  TileMemory memory;
  std::vector<std::uint8_t> model(SPAN, 0);
  std::uint8_t seed = 1;
  for (const Step& step : c.steps) {
    std::vector<std::uint8_t> bytes =
        step.zeros ? std::vector<std::uint8_t>(step.size, 0) : nonzero_pattern(step.size, seed++);
    if (step.data_at != SIZE_MAX) bytes[step.data_at] = 0x5A;
    ASSERT_TRUE(memory.write(2, static_cast<std::uint32_t>(BASE + step.offset), bytes));
    std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(step.offset));
  }
  EXPECT_EQ(memory.read(2, BASE, SPAN), model);
  EXPECT_EQ(resident(window_of(memory, 2), 8), c.held);
  EXPECT_EQ(memory.held_pages(), count(c.held));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ZerosOverTileMemory,
    ::testing::Values(ZeroCase{"FreshZerosCostNothing",
                               {{0, 8 * PAGE, true}},
                               {false, false, false, false, false, false, false, false}},
                      ZeroCase{"WholeZeroPageOverDataIsGivenBack",
                               {{0, 3 * PAGE, false}, {PAGE, PAGE, true}},
                               {true, false, true, false, false, false, false, false}},
                      ZeroCase{"ZerosOverPartOfAPageClearOnlyThoseBytes",
                               {{0, 2 * PAGE, false}, {PAGE + 100, PAGE - 200, true}},
                               {true, true, false, false, false, false, false, false}},
                      ZeroCase{"ZerosAcrossPagesGiveBackTheCoveredOnes",
                               {{0, 5 * PAGE, false}, {PAGE / 2, 3 * PAGE, true}},
                               {true, false, false, true, true, false, false, false}},
                      ZeroCase{"OneByteOfDataAmongZerosHoldsOnePage",
                               {{0, 7 * PAGE, true, 4 * PAGE + 9}},
                               {false, false, false, false, true, false, false, false}},
                      ZeroCase{"DataAfterZerosOnTheSamePage",
                               {{PAGE, PAGE, true}, {PAGE + 10, 20, false}},
                               {false, true, false, false, false, false, false, false}},
                      ZeroCase{"DataOverAGivenBackPageComesBack",
                               {{0, 2 * PAGE, false}, {0, 2 * PAGE, true}, {PAGE + 1, 1, false}},
                               {false, true, false, false, false, false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every length up to a few blocks, with one nonzero byte at every position
// (and none): the blocks, the words after them and the last bytes alike.
TEST(AllZero, FindsASingleNonzeroByteAnywhere) {
  std::vector<std::uint8_t> bytes(200, 0);
  for (std::size_t size = 0; size <= 140; ++size) {
    // Offset 3 keeps the blocks unaligned, as payloads in frames are.
    const std::uint8_t* run = bytes.data() + 3;
    EXPECT_TRUE(all_zero(run, size)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      bytes[3 + at] = 0x80;
      EXPECT_FALSE(all_zero(run, size)) << "size " << size << " byte " << at;
      bytes[3 + at] = 0;
    }
    // A byte just past the run is not part of it.
    bytes[3 + size] = 1;
    EXPECT_TRUE(all_zero(run, size)) << size;
    bytes[3 + size] = 0;
  }
}

// Frames as the card receives them: a 16-byte header, 992 payload bytes, a
// 16-byte trailer of 0xFF, the last payload padded with zeros.
struct Framed {
  std::vector<std::uint8_t> bytes;
  std::uint32_t frames = 0;
};

Framed frame(const std::vector<std::uint8_t>& image) {
  constexpr std::size_t PAYLOAD = 992;
  Framed out;
  out.frames = static_cast<std::uint32_t>((image.size() + PAYLOAD - 1) / PAYLOAD);
  out.bytes.assign(std::size_t{out.frames} * 1024, 0xEE);
  for (std::uint32_t k = 0; k < out.frames; ++k) {
    std::uint8_t* f = out.bytes.data() + std::size_t{k} * 1024;
    std::fill(f + 16, f + 16 + PAYLOAD, 0);
    const std::size_t from = std::size_t{k} * PAYLOAD;
    const std::size_t size = std::min(PAYLOAD, image.size() - from);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), size, f + 16);
  }
  return out;
}

[[nodiscard]] std::expected<void, TileMemoryRefusal> write_frames(TileMemory& memory,
                                                                  std::uint32_t tile,
                                                                  const Framed& framed) {
  return memory.write_strided(tile, 0x4C010,
                              StridedBytes{.first = framed.bytes.data() + 16,
                                           .length = 992,
                                           .stride = 1024,
                                           .count = framed.frames});
}

// The pages of a tile's window that hold a byte other than zero in `memory`
// (the window's bytes from BASE).
std::size_t pages_with_data(const std::vector<std::uint8_t>& memory) {
  std::size_t pages = 0;
  for (std::size_t at = 0; at < memory.size(); at += PAGE) {
    pages += all_zero(memory.data() + at, std::min(PAGE, memory.size() - at)) ? 0 : 1;
  }
  return pages;
}

tav_package::Application sparse_tiles(std::uint32_t tiles) {
  tav_fixtures::SparseOptions options;
  options.tiles = tiles;
  return tav_fixtures::sparse_application(options);
}

// A bootloader below the image, a dense image, then a sparse one over it on
// the same tile: every byte reads back as last written, whichever pages the
// zeros fell on, and only pages with data stay held.
TEST(SparseImages, ReadBackByteForByteOverWhatWasThere) {
  const tav_package::Application app = sparse_tiles(2);
  const std::vector<std::uint8_t> sparse = *app.tile_image(0);
  // Mostly zeros, in runs longer than a page.
  ASSERT_GT(static_cast<std::size_t>(std::count(sparse.begin(), sparse.end(), 0)),
            sparse.size() / 2);
  const std::vector<std::uint8_t> dense = nonzero_pattern(sparse.size() + 5000, 7);

  TileMemory memory;
  const std::vector<std::uint8_t> bootloader = nonzero_pattern(2048, 3);
  ASSERT_TRUE(memory.write(0, BASE, bootloader));
  const Framed dense_framed = frame(dense);
  ASSERT_TRUE(write_frames(memory, 0, dense_framed));
  const Framed framed = frame(sparse);
  ASSERT_TRUE(write_frames(memory, 0, framed));

  // From BASE: the bootloader's first 16 bytes, the sparse image, the zero
  // padding of its last frame, then what is left of the dense image and its
  // own padding.
  std::vector<std::uint8_t> expected(bootloader.begin(), bootloader.begin() + 16);
  expected.insert(expected.end(), sparse.begin(), sparse.end());
  expected.resize(16 + std::size_t{framed.frames} * 992, 0);
  expected.insert(expected.end(), dense.begin() + static_cast<std::ptrdiff_t>(expected.size() - 16),
                  dense.end());
  expected.resize(16 + std::size_t{dense_framed.frames} * 992, 0);
  EXPECT_EQ(memory.written_end(0), BASE + expected.size());
  ASSERT_EQ(memory.read(0, BASE, expected.size()), expected);

  if (small_pages()) {
    const std::size_t pages = (expected.size() + PAGE - 1) / PAGE;
    EXPECT_EQ(count(resident(window_of(memory, 0), pages)), pages_with_data(expected));
  }
}

// The resident memory of a sparse load, measured with mincore: the pages of
// the data and at most a page more at each end of each segment, not the
// image with its gaps and tails.
TEST(SparseImages, ResidentMemoryFollowsTheDataNotTheImage) {
  constexpr std::uint32_t TILES = 64;
  const tav_package::Application app = sparse_tiles(TILES);
  TileMemory memory;
  std::size_t image_bytes = 0;
  std::size_t data_bytes = 0;
  std::size_t segments = 0;
  for (const tav_package::TileImage& tile : app.tiles) {
    const std::vector<std::uint8_t> image = *app.tile_image(tile.physical_tile);
    ASSERT_TRUE(write_frames(memory, tile.physical_tile, frame(image)));
    image_bytes += image.size();
    for (const tav_package::Segment& segment : tile.segments) data_bytes += segment.data.size();
    segments += tile.segments.size();
  }
  ASSERT_GE(image_bytes, 3 * data_bytes);  // the fixture is sparse

  const std::size_t pages = std::size_t{TILES} * TileMemory::PAGES;
  const std::size_t held = count(resident(window_of(memory, 0), pages));
  EXPECT_GE(held * PAGE, data_bytes);
  EXPECT_LE(held * PAGE, data_bytes + 2 * segments * PAGE);
  EXPECT_EQ(held, memory.held_pages());
  // Every byte still reads back, zeros and data alike.
  for (const tav_package::TileImage& tile : app.tiles) {
    const std::vector<std::uint8_t> image = *app.tile_image(tile.physical_tile);
    ASSERT_EQ(memory.read(tile.physical_tile, 0x4C010, image.size()), image)
        << "tile " << tile.physical_tile;
  }
}

// Raises no limit: lowers the process's address space to what it maps now
// plus `headroom`, for one scope.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t headroom) {
    if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return;
    char line[256];
    std::size_t size_kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmSize: %zu kB", &size_kib) == 1) break;
    }
    std::fclose(status);
    if (size_kib == 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = size_kib * 1024 + headroom;
    active_ = lowered.rlim_cur < saved_.rlim_cur && ::setrlimit(RLIMIT_AS, &lowered) == 0;
  }
  ~AddressSpaceLimit() {
    if (active_) (void)::setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

struct Refusal {
  const char* name;
  std::uint32_t address;
  std::size_t size;
  std::string reason;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class RefusedWrites : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedWrites, SayTheRangeLeavesTheWindow) {
  const Refusal& c = GetParam();
  TileMemory memory;
  const auto placed = memory.place(9, c.address, c.size);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().kind, TileMemoryRefusal::Kind::OutsideWindow);
  EXPECT_EQ(placed.error().reason, c.reason);
  const std::vector<std::uint8_t> bytes(std::min<std::size_t>(c.size, 1 << 20), 0);
  const auto written = memory.write_strided(
      9, c.address, StridedBytes{.first = bytes.data(), .length = 1, .stride = 0, .count = c.size});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().reason, c.reason);
  EXPECT_EQ(memory.tile_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Window, RefusedWrites,
    ::testing::Values(
        Refusal{"BelowBase", BASE - 1, 1,
                "tile 9: 1 bytes at 0x4bfff leave the window from 0x4c000 to 0xe8000"},
        Refusal{"PastTheEnd", 0xE7FFC, 5,
                "tile 9: 5 bytes at 0xe7ffc leave the window from 0x4c000 to 0xe8000"},
        Refusal{"StartsAtTheEnd", 0xE8000, 1,
                "tile 9: 1 bytes at 0xe8000 leave the window from 0x4c000 to 0xe8000"},
        Refusal{"LargerThanTheWindow", BASE, TileMemory::TILE_BYTES + 1,
                "tile 9: 638977 bytes at 0x4c000 leave the window from 0x4c000 to 0xe8000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedWrites, SayWhenEveryTileIsTaken) {
  TileMemory memory;
  for (std::uint32_t tile = 0; tile < TileMemory::MAX_TILES; ++tile) {
    ASSERT_TRUE(memory.write(tile, BASE, std::vector<std::uint8_t>{1}));
  }
  const auto refused = memory.write(70000, BASE, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TileMemoryRefusal::Kind::TooManyTiles);
  EXPECT_EQ(refused.error().reason, "tile 70000: 4096 other tiles are already held");
}

TEST(RefusedWrites, SayWhyTheArenaCouldNotBeReserved) {
  TileMemory memory;
  std::expected<void, TileMemoryRefusal> refused;
  {
    const AddressSpaceLimit limit(256 << 20);
    if (!limit.active()) GTEST_SKIP() << "the address space cannot be limited here";
    refused = memory.write(5, BASE, std::vector<std::uint8_t>{1});
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TileMemoryRefusal::Kind::NoArena);
  EXPECT_EQ(refused.error().reason, "tile 5: cannot reserve 2617245696 bytes for the arena: " +
                                        std::generic_category().message(ENOMEM));
  // Nothing was taken: once the system allows it, the same write succeeds.
  EXPECT_EQ(memory.tile_count(), 0u);
  ASSERT_TRUE(memory.write(5, BASE, std::vector<std::uint8_t>{1}));
  EXPECT_EQ(memory.read(5, BASE, 1), std::vector<std::uint8_t>{1});
}

// The card's fault names the same reason: here the bootloader's write onto
// the first initialised tile, when the arena cannot be reserved.
TEST(RefusedWrites, ReachTheCardsFaultReason) {
  tav_emulator::testing::LoaderTestCard t;
  {
    const AddressSpaceLimit limit(256 << 20);
    if (!limit.active()) GTEST_SKIP() << "the address space cannot be limited here";
    t.initialize(64);
  }
  EXPECT_EQ(t.card().fault_reason(),
            "tile memory: tile 0: cannot reserve 2617245696 bytes for the arena: " +
                std::generic_category().message(ENOMEM));
}

}  // namespace
}  // namespace tav_emulator
