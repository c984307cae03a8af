// The tile list read straight from the words: the same records as the
// general decoder, the same error where it gives up, the same traversal budget.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "framing.hpp"
#include "reader.hpp"
#include "support.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tile_list_direct.hpp"
#include "wire_cases.hpp"

namespace tav_package {
namespace {

using testing::Layout;
using testing::LAYOUTS;
using Result = std::expected<Application, PackageError>;

std::string describe(const Result& r) {
  return r ? "an application of " + std::to_string(r->tiles.size()) + " tiles" : r.error().debug();
}

Result decode(std::span<const std::byte> bytes, bool direct, std::uint64_t traversal_words = 0) {
  const testing::AlignedBytes aligned(bytes);
  return decode_bytes(aligned.span(), DecodeOptions{.direct_tiles = direct,
                                                    .direct_profiles = false,
                                                    .traversal_words = traversal_words});
}

// The direct reader's own answer for `bytes`, over a kept copy of them.
std::optional<DirectTiles> direct_tiles(std::span<const std::byte> bytes,
                                        std::uint64_t traversal_words) {
  auto words = std::make_shared<std::vector<std::uint64_t>>(bytes.size() / 8 + 1);
  std::memcpy(words->data(), bytes.data(), bytes.size());
  const KeptMessage kept{words,
                         {reinterpret_cast<const std::uint8_t*>(words->data()), bytes.size()}};
  auto framing = parse_framing(reinterpret_cast<const capnp::word*>(words->data()), bytes.size());
  if (!framing) return std::nullopt;
  return read_tiles_direct(framing->segments, traversal_words, kept);
}

Application small_canonical() {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 5;
  options.code_bytes = 40;
  options.data_bytes = 13;  // not a whole word
  return tav_fixtures::canonical_application(options);
}

// The profile plans are read after the tiles, the same way by either reader;
// without them a test that decodes once per word or per budget stays quick.
Application without_profiles(Application app) {
  app.profile_tiles.clear();
  return app;
}

// Tiles the writer encodes in unusual but valid ways: no segments at all, a
// segment without data, one with a single byte.
Application odd_tiles() {
  Application app = testing::small_application();
  TileImage empty;
  empty.physical_tile = 9;
  app.tiles.push_back(empty);
  TileImage sparse;
  sparse.physical_tile = 11;
  sparse.segments = {Segment{0x4c000, 0x40, {}, 6}, Segment{0x4c100, 0x10, {0x7f}, 0}};
  app.tiles.push_back(sparse);
  return app;
}

// The header as written: the target, and whether the compiler version
// (the last field read before the tiles) is left out.
struct Header {
  std::string target = "tav21";
  bool omit_compiler_version = false;
};

std::vector<std::byte> encode_with(const Application& app, const Layout& layout,
                                   const Header& header = {}) {
  tav_fixtures::WriteOptions options;
  options.header.target = header.target;
  options.omit_compiler_version = header.omit_compiler_version;
  return testing::encode(app, layout, options);
}

TEST(DirectTiles, ReadTheRecordsTheGeneralDecoderReads) {
  for (const Application& app : {small_canonical(), odd_tiles()}) {
    for (const Layout& layout : LAYOUTS) {
      SCOPED_TRACE(layout.name);
      const std::vector<std::byte> bytes = encode_with(app, layout);
      const Result general = decode(bytes, false);
      ASSERT_TRUE(general.has_value()) << general.error().debug();
      EXPECT_EQ(general->tiles, app.tiles);
      EXPECT_EQ(decode(bytes, true), general);
      auto direct = direct_tiles(bytes, std::uint64_t{1} << 32);
      // Far pointers are followed; only a landing pad that is itself far
      // (small segments may need one) sends the list back to the general path.
      if (layout.segment_words != 8) {
        ASSERT_TRUE(direct.has_value()) << "the direct reader gave up (a field new to TileImage or "
                                           "Segment must be taught to it)";
      }
      if (direct) {
        EXPECT_EQ(direct->tiles, app.tiles);
        for (const TileImage& tile : direct->tiles) {
          for (const Segment& s : tile.segments) EXPECT_EQ(s.data.shares_buffer(), !s.data.empty());
        }
      }
    }
  }
}

// Every word of the message altered in the ways a corrupt or hostile file
// alters it: each decodes to the same records or fails with the same error,
// whichever reader takes the tile list.
TEST(DirectTiles, EveryCorruptedWordDecodesAlike) {
  const Application app = without_profiles(small_canonical());
  int direct_taken = 0;
  for (const Layout& layout : {LAYOUTS[0], LAYOUTS[3]}) {
    testing::for_each_corrupted_word(
        encode_with(app, layout),
        [&](const std::vector<std::byte>& bytes, std::size_t word, std::uint64_t change) {
          const Result general = decode(bytes, false);
          const Result direct = decode(bytes, true);
          ASSERT_EQ(direct, general)
              << layout.name << ", word " << word << " ^ 0x" << std::hex << change << ": "
              << describe(direct) << " against " << describe(general);
          if (direct_tiles(bytes, std::uint64_t{1} << 32)) ++direct_taken;
        });
  }
  EXPECT_GT(direct_taken, 0);
}

// The traversal budget is shared: the direct reader charges what the general
// decoder would have, so a budget too small fails at the same place, with
// the same error, whichever reads the tiles. The header is read before the
// tiles: with a header of another target, a budget that covers the header
// but not the tiles must still report the header.
TEST(DirectTiles, TraversalBudgetRunsOutAlike) {
  const Application app = without_profiles(small_canonical());
  for (const Layout& layout : {LAYOUTS[0], LAYOUTS[3]}) {
    // The smallest budget the valid package reads with bounds every sweep.
    const std::vector<std::byte> valid = encode_with(app, layout);
    std::uint64_t enough = 1;
    while (!decode(valid, false, enough)) ++enough;
    for (const Header& header : {Header{}, Header{"tav99", false}, Header{"tav99", true}}) {
      SCOPED_TRACE(header.target + (header.omit_compiler_version ? " without compiler, " : ", ") +
                   layout.name);
      const std::vector<std::byte> bytes = encode_with(app, layout, header);
      int direct_taken = 0;
      for (std::uint64_t budget = 1; budget <= enough + 2; ++budget) {
        const Result general = decode(bytes, false, budget);
        ASSERT_EQ(decode(bytes, true, budget), general)
            << "budget " << budget << ": " << describe(decode(bytes, true, budget)) << " against "
            << describe(general);
        if (direct_tiles(bytes, budget)) ++direct_taken;
      }
      // The direct reader must have run over a range of budgets, not just the full one.
      EXPECT_GT(direct_taken, 2);
    }
  }
}

}  // namespace
}  // namespace tav_package
