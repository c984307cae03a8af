// The host exchange descriptor: its byte layout, decoding of damaged bytes,
// finding it in tile memory, and placing it in an application.
#include "tav_emulator/host_descriptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tav_fixtures/host_call.hpp"
#include "tav_package/application.hpp"

namespace tav_emulator {
namespace {

using tav_package::HostCall;
using tav_package::HostExchange;
using Bytes = std::vector<std::uint8_t>;

using tav_fixtures::make_call;

// Builds the two-call exchange every test starts from: the first call gives each field a distinct
// value, and the second is empty apart from its command 7. Both a full call and an empty call
// therefore pass through the coder.
HostExchange exchange() {
  HostExchange e;
  e.command_page = 3;
  e.command_offset = 0x10;
  e.pages = {{3, 64}, {4, 4096}};
  e.attach_order = {3, 4};
  e.calls = {make_call("go", 0x0A0B0C0D, 5, {{4, 1, 2, 3}}, {1}, {{4, 0x100, 0, 0x20}}, {1}),
             make_call("", 7, 0, {}, {}, {}, {})};
  return e;
}

// Appends v low byte first, and put64 does the same over eight bytes, so the expected bytes are
// little-endian whatever the host's own byte order is.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(HostDescriptor, EncodesTheDocumentedLittleEndianLayout) {
  // The body, field by field, as README-host-descriptor.md lays it out.
  Bytes body;
  // The body starts with the command page as four bytes and the command offset as eight; pages and
  // attach_order from exchange() have no place in it.
  put32(body, 3);
  put64(body, 0x10);
  put32(body, 2), body.insert(body.end(), {'g', 'o'});
  put32(body, 0x0A0B0C0D);
  put32(body, 5);
  // The first call's single input slice is a count of 1, then page 4 as four bytes and its three
  // eight-byte fields; the output slice follows in the same shape.
  put32(body, 1), put32(body, 4), put64(body, 1), put64(body, 2), put64(body, 3);
  put32(body, 1), put32(body, 4), put64(body, 0x100), put64(body, 0), put64(body, 0x20);
  // Batch-end lists come inputs first, then outputs, each as a count of one and the end 1,
  // matching the {1} arguments given to make_call.
  put32(body, 1), put32(body, 1);
  put32(body, 1), put32(body, 1);
  put32(body, 0);  // empty name
  // The second call is command 7 and zero phases, then four zero counts for its empty slice and
  // batch-end lists.
  put32(body, 7), put32(body, 0);
  put32(body, 0), put32(body, 0), put32(body, 0), put32(body, 0);

  // The checksum covers the body only: start at 0x811C9DC5, then for each byte xor it in and
  // multiply by 0x01000193 modulo 2^32. Because the header is not hashed, the call-count damage
  // below still passes the checksum.
  std::uint32_t hash = 0x811C9DC5u;
  for (const std::uint8_t b : body) hash = (hash ^ b) * 0x01000193u;
  // The 32-byte header is eight magic bytes, then version, header size, body size, checksum, call
  // count and a zero word, four bytes each. That puts the version at offset 8, the call count at
  // offset 24 and the body at offset 32.
  Bytes expected{'T', 'A', 'V', 'H', 'O', 'S', 'T', 'X'};
  put32(expected, 1);   // version
  put32(expected, 32);  // header size
  put32(expected, static_cast<std::uint32_t>(body.size()));
  put32(expected, hash);
  put32(expected, 2);  // calls
  put32(expected, 0);
  expected.insert(expected.end(), body.begin(), body.end());

  EXPECT_EQ(encode_host_descriptor(exchange()), expected);
}

// A round trip loses what the descriptor does not carry: pages, attach_order and the invocation
// count of 9 come back as in a fresh exchange().
TEST(HostDescriptor, DecodesWhatWasEncodedWithoutPagesOrInvocations) {
  HostExchange original = exchange();
  original.calls[0].invocations = 9;
  Bytes bytes = encode_host_descriptor(original);
  bytes.insert(bytes.end(), {1, 2, 3});  // what follows in memory is ignored
  const auto decoded = decode_host_descriptor(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  HostExchange expected = exchange();
  expected.pages.clear();
  expected.attach_order.clear();
  EXPECT_EQ(*decoded, expected);
}

TEST(HostDescriptor, RefusesDamagedBytes) {
  const Bytes good = encode_host_descriptor(exchange());
  struct Case {
    const char* what;
    void (*damage)(Bytes&);
    std::string error;  // prefix
  };
  // Offsets follow the header layout: byte 8 is the version and byte 40 is body byte 8 under the
  // checksum. Resizing to 20 cuts the header before its checksum, and bytes 24..27 set the call
  // count to 0x7FFFFFFF, which the body cannot hold. A count of 1 against a body of two calls gets
  // its own message.
  const std::vector<Case> cases{
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "not a host exchange descriptor"},
      {"version", [](Bytes& b) { b[8] = 2; }, "not a host exchange descriptor"},
      {"body byte", [](Bytes& b) { b[40] ^= 1; }, "not a host exchange descriptor"},
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }, "not a host exchange descriptor"},
      {"header only", [](Bytes& b) { b.resize(20); }, "not a host exchange descriptor"},
      {"call count", [](Bytes& b) { b[24] = 0xFF, b[25] = 0xFF, b[26] = 0xFF, b[27] = 0x7F; },
       "descriptor too short for"},
      {"one call too few", [](Bytes& b) { b[24] = 1; }, "descriptor has"},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    const auto decoded = decode_host_descriptor(bytes);
    ASSERT_FALSE(decoded) << c.what;
    // rfind(prefix, 0) == 0 holds only when the error starts with the expected text.
    EXPECT_EQ(decoded.error().rfind(c.error, 0), 0u) << c.what << ": " << decoded.error();
  }
}

// Each case breaks one rule on an otherwise valid call and still encodes it, so the refusal must
// come from decoding, and the whole message is compared. The cases are a batch end of 2 over one
// slice, an empty output batch list, and a field of ~0 whose range wraps past 2^64.
TEST(HostDescriptor, RefusesCallsTheCardCouldNotIndex) {
  struct Case {
    const char* what;
    void (*bend)(HostExchange&);
    std::string error;
  };
  const std::vector<Case> cases{
      {"batch end past the slices", [](HostExchange& e) { e.calls[0].input_batch_ends = {2}; },
       "invalid package: host call go has invalid input batch boundary 2"},
      {"slices not covered", [](HostExchange& e) { e.calls[0].output_batch_ends = {}; },
       "invalid package: host call go output batches cover 0 of 1 slices"},
      {"slice range wraps", [](HostExchange& e) { e.calls[0].inputs[0].file_offset = ~0ull; },
       "call go has a slice range that overflows"},
  };
  for (const Case& c : cases) {
    HostExchange e = exchange();
    c.bend(e);
    const auto decoded = decode_host_descriptor(encode_host_descriptor(e));
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
}

TEST(HostDescriptor, IsFoundAtAnAlignedTileAddress) {
  const Bytes descriptor = encode_host_descriptor(exchange());
  // Tile memory from 0x4C010; a false start (the magic alone) at 0x4C020,
  // an unaligned copy at 0x4C038, the real one at 0x4C050.
  Bytes memory(0x200, 0);
  // Only zeros follow the magic at 0x4C020, so there is no valid header behind it and the search
  // has to go past it.
  std::copy(HOST_DESCRIPTOR_MAGIC.begin(), HOST_DESCRIPTOR_MAGIC.end(), memory.begin() + 0x10);
  std::copy(descriptor.begin(), descriptor.end(), memory.begin() + 0x28);
  std::copy(descriptor.begin(), descriptor.end(), memory.begin() + 0x40 + 0x100);
  // Copied last so this copy stays whole: the copy at 0x28 is longer than the 0x18 bytes up to
  // 0x40, so its tail is overwritten. The copy at 0x140 is left intact, so getting 0x4C050 shows
  // the lower of two valid copies wins.
  std::copy(descriptor.begin(), descriptor.end(), memory.begin() + 0x40);
  const auto found = find_host_descriptor(memory, 0x4C010);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, 0x4C050u);
  ASSERT_TRUE(found->exchange);
  EXPECT_EQ(found->exchange->calls, exchange().calls);

  // All-zero memory holds no magic, and eight bytes are shorter than the 32-byte header, so
  // neither gives a result.
  EXPECT_FALSE(find_host_descriptor(Bytes(0x200, 0), 0x4C010));
  EXPECT_FALSE(find_host_descriptor(Bytes(8, 0), 0x4C010));
}

// Two tiles, physical 10 and 11, each with one segment from 0x4C010 whose memory size reaches
// last_segment_end. Each segment carries only 16 data bytes.
tav_package::Application app_with_tiles(std::uint32_t last_segment_end) {
  tav_package::Application app;
  for (std::uint32_t t = 0; t < 2; ++t) {
    tav_package::TileImage tile;
    tile.physical_tile = 10 + t;
    tav_package::Segment code;
    code.address = 0x4C010;
    code.memory_size = last_segment_end - 0x4C010;
    code.data = Bytes(16, 0xC3);
    tile.segments = {code};
    app.tiles.push_back(tile);
  }
  app.host_exchange = exchange();
  return app;
}

TEST(PlaceHostDescriptor, GrowsTheLastTilesHighestSegment) {
  // The end 0x4D001 rounds up to 0x4D010 on tile 11, the last tile. Its segment's memory size
  // grows from 0x1000 to 0x1000 plus the descriptor size, and it gets data for the whole of it.
  tav_package::Application app = app_with_tiles(0x4D001);
  const auto untouched = app.tiles[0];
  const auto image_before = app.tile_image(11);
  ASSERT_TRUE(image_before);
  const auto placed = place_host_exchange_descriptor(app);
  ASSERT_TRUE(placed) << placed.error();
  const Bytes descriptor = encode_host_descriptor(app.host_exchange);
  EXPECT_EQ(*placed,
            (HostDescriptorPlacement{11, 0x4D010, static_cast<std::uint32_t>(descriptor.size())}));
  EXPECT_EQ(app.tiles[0], untouched);
  ASSERT_EQ(app.tiles[1].segments.size(), 1u);
  const tav_package::Segment& segment = app.tiles[1].segments[0];
  EXPECT_EQ(segment.address, 0x4C010u);
  EXPECT_EQ(segment.memory_size, 0x4D010u - 0x4C010u + descriptor.size());
  EXPECT_EQ(segment.data.size(), segment.memory_size);
  EXPECT_TRUE(app.validate()) << app.validate().error().display();

  // The tile image keeps its old bytes, then zeros, then the descriptor
  // where the card will look.
  const auto image = app.tile_image(11);
  ASSERT_TRUE(image);
  EXPECT_TRUE(std::equal(image_before->begin(), image_before->end(), image->begin()));
  // Offset 0x1000 into the image is 0x4D010 minus the tile memory base 0x4C010.
  EXPECT_EQ(Bytes(image->begin() + 0x1000, image->begin() + 0x1000 + descriptor.size()),
            descriptor);
  const auto found = find_host_descriptor(*image, 0x4C010);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, 0x4D010u);
}

// With no segment on the last tile, the descriptor goes at the tile memory base 0x4C010, in a new
// segment holding exactly its bytes.
TEST(PlaceHostDescriptor, GivesATileWithoutSegmentsOne) {
  tav_package::Application app = app_with_tiles(0x4D000);
  app.tiles[1].segments.clear();
  const auto placed = place_host_exchange_descriptor(app);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->address, 0x4C010u);
  ASSERT_EQ(app.tiles[1].segments.size(), 1u);
  EXPECT_EQ(app.tiles[1].segments[0].address, 0x4C010u);
  EXPECT_EQ(app.tiles[1].segments[0].data, encode_host_descriptor(app.host_exchange));
}

// With 0xE7B50 the grown image would end past the limit. The refusal must leave app equal to its
// copy, and an application with no tiles has nowhere to place the descriptor.
TEST(PlaceHostDescriptor, RefusesWhenTheImageWouldEndPastTheLoaderLimit) {
  tav_package::Application app = app_with_tiles(0xE7B50);
  const auto before = app;
  const auto placed = place_host_exchange_descriptor(app);
  ASSERT_FALSE(placed);
  EXPECT_EQ(app, before);
  tav_package::Application empty;
  EXPECT_FALSE(place_host_exchange_descriptor(empty));
}

}  // namespace
}  // namespace tav_emulator
