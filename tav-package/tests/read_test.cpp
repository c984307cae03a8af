// Application::read: header check and its order, defaults of absent fields,
// older writers, text checks, the traversal bound and the log events.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <string>

#include "schema/application.capnp.h"
#include "support.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_log/log.hpp"
#include "tav_testing/memory_probe.hpp"
#include "tests/old_host_call.capnp.h"

namespace tav_package {
namespace {

using testing::read_bytes;
using testing::small_application;

// messageToFlatArray writes the segment table followed by the segments, the framing the package
// file uses, and the words are copied out as bytes.
std::vector<std::byte> flatten(capnp::MessageBuilder& message) {
  kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.begin()),
                                reinterpret_cast<const std::byte*>(bytes.end()));
}

// Header bounds, one tile with a 16-byte segment and a host exchange with
// one page, in either schema; returns the host exchange for its calls.
template <typename Root>
auto init_one_tile_and_page(Root root) {
  root.setTileMemoryBase(TILE_MEMORY_BASE);
  root.setTileMemorySize(TILE_MEMORY_SIZE);
  auto seg = root.initTiles(1)[0].initSegments(1)[0];
  seg.setAddress(TILE_MEMORY_BASE);
  seg.setMemorySize(16);
  auto ex = root.initHostExchange();
  // A page of 64 bytes; the tile's 16-byte segment starts at the base of tile memory so it lies
  // within the header bounds.
  ex.initPages(1)[0].setSize(64);
  return ex;
}

TEST(ReadHeader, EachMismatchIsIncompatible) {
  struct Case {
    const char* name;
    tav_fixtures::PackageHeader header;
  };
  const Case cases[] = {
      {"schema version 4", {4, "tav21", TILE_MEMORY_BASE, TILE_MEMORY_SIZE}},
      {"schema version 6", {6, "tav21", TILE_MEMORY_BASE, TILE_MEMORY_SIZE}},
      {"target", {5, "tav20", TILE_MEMORY_BASE, TILE_MEMORY_SIZE}},
      {"empty target", {5, "", TILE_MEMORY_BASE, TILE_MEMORY_SIZE}},
      {"base", {5, "tav21", TILE_MEMORY_BASE + 4, TILE_MEMORY_SIZE}},
      {"size", {5, "tav21", TILE_MEMORY_BASE, TILE_MEMORY_SIZE - 4}},
  };
  // Each case changes one header field away from version 5, target tav21 and the expected base and
  // size, and each must give the same invalid error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tav_fixtures::WriteOptions options;
    options.header = c.header;
    auto r = read_bytes(tav_fixtures::encode_package(small_application(), options));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PackageError::invalid("incompatible package header"));
    EXPECT_EQ(r.error().debug(), "Invalid(\"incompatible package header\")");
  }
}

// A package whose target pointer is damaged (points far outside the segment).
std::vector<std::byte> damaged_target(std::uint32_t schema_version) {
  tav_fixtures::WriteOptions options;
  options.header.schema_version = schema_version;
  std::vector<std::byte> bytes = tav_fixtures::encode_package(small_application(), options);
  // Root pointer at word 1 (after the 8-byte table) points at offset 0, so the
  // struct starts at word 2: 2 data words, then pointer 1 (target) at word 5.
  const std::size_t target = 8 + 5 * 8;
  for (int i = 0; i < 4; ++i) bytes[target + i] = std::byte{0x7f};
  return bytes;
}

// With version 4 the damaged target is never reached and the header error wins; with version 5 the
// reader goes on to the target and fails as Cap'n Proto.
TEST(ReadHeader, VersionIsCheckedBeforeTheTargetIsRead) {
  auto wrong_version = read_bytes(damaged_target(4));
  ASSERT_FALSE(wrong_version.has_value());
  EXPECT_EQ(wrong_version.error(), PackageError::invalid("incompatible package header"));
  auto right_version = read_bytes(damaged_target(5));
  ASSERT_FALSE(right_version.has_value());
  EXPECT_EQ(right_version.error().kind(), PackageError::Kind::Capnp);
}

TEST(ReadHeader, InvalidUtf8TargetIsAUtf8Error) {
  tav_fixtures::WriteOptions options;
  options.header.target = "ta\xffv21";
  auto r = read_bytes(tav_fixtures::encode_package(small_application(), options));
  ASSERT_FALSE(r.has_value());
  // The bad byte follows two valid bytes, so valid_up_to is 2.
  EXPECT_EQ(r.error(), PackageError(Utf8Error{2, 1}));
}

TEST(ReadDefaults, NullCompilerVersionAndHostExchange) {
  tav_fixtures::WriteOptions options;
  options.omit_compiler_version = true;
  options.omit_host_exchange = true;
  auto r = read_bytes(tav_fixtures::encode_package(small_application(), options));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Absent fields read as their defaults rather than as errors.
  EXPECT_EQ(r->compiler_version, "");
  EXPECT_EQ(r->host_exchange, HostExchange{});
}

TEST(ReadDefaults, InvocationsAreReadWithDefaultOne) {
  Application app = small_application();
  app.host_exchange.calls[0].invocations = 5;
  auto five = read_bytes(tav_fixtures::encode_package(app));
  ASSERT_TRUE(five.has_value()) << five.error().debug();
  EXPECT_EQ(five->host_exchange.calls[0].invocations, 5u);

  // Stored bits zero mean 1.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(5);
  root.setTarget("tav21");
  auto ex = init_one_tile_and_page(root);
  auto call = ex.initCalls(1)[0];
  call.setName("c");
  // Setting 1 stores zero bits, as layout_test shows, so the reader must apply the default to give
  // 1 back.
  call.setInvocations(1);
  auto r = read_bytes(flatten(message));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->host_exchange.calls[0].invocations, 1u);
}

TEST(ReadDefaults, OlderHostCallWithShortDataSection) {
  capnp::MallocMessageBuilder message;
  // old_schema is a second generated schema with an older HostCall; its message is read by the
  // current reader.
  auto root = message.initRoot<old_schema::Application>();
  root.setSchemaVersion(5);
  root.setCompilerVersion("old");
  root.setTarget("tav21");
  auto ex = init_one_tile_and_page(root);
  auto call = ex.initCalls(1)[0];
  call.setName("legacy");
  call.setCommand(9);
  call.setPhases(3);
  auto r = read_bytes(flatten(message));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->host_exchange.calls.size(), 1u);
  const HostCall& c = r->host_exchange.calls[0];
  EXPECT_EQ(c.name, "legacy");
  EXPECT_EQ(c.command, 9u);
  EXPECT_EQ(c.phases, 3u);
  // Fields the old writer did not set come back as their defaults: invocations 1 and empty lists.
  EXPECT_EQ(c.invocations, 1u);
  EXPECT_TRUE(c.input_batch_ends.empty());
  EXPECT_TRUE(r->entry_points.empty());
  EXPECT_TRUE(r->debug_regions.empty());
}

TEST(ReadText, InvalidUtf8AnywhereIsReportedWithItsPosition) {
  struct Case {
    const char* name;
    void (*spoil)(Application&);
    Utf8Error expected;
  };
  // Each case spoils one text field and expects its Utf8Error; valid_up_to counts the valid bytes
  // before the bad ones, e.g. 2 after ab, and error_len 0 marks a sequence cut short at the end.
  const Case cases[] = {
      {"compiler", [](Application& a) { a.compiler_version = "v\xc0\x80"; }, {1, 1}},
      {"binding name",
       [](Application& a) {
         a.inputs = {{"ab\xed\xa0\x80", "f", {}, {}}};
       },
       {2, 1}},
      {"binding dtype",
       [](Application& a) {
         a.weights = {{"w", "\xe2\x82", {}, {}}};
       },
       {0, 0}},
      {"call name",
       [](Application& a) { a.host_exchange.calls[0].name = "r\xf4\x90\x80\x80"; },
       {1, 1}},
      {"entry point",
       [](Application& a) {
         a.entry_points = {{"e\xe2\x28\xa1", 0, 0}};
       },
       {1, 1}},
      {"symbol",
       [](Application& a) {
         a.debug_symbols = {{"\xf0\x9f\x98", 0}};
       },
       {0, 0}},
      {"region",
       [](Application& a) {
         a.debug_regions = {{7, 0x4c000, 4, "ok\x80"}};
       },
       {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = small_application();
    c.spoil(app);
    auto r = read_bytes(tav_fixtures::encode_package(app));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PackageError(c.expected)) << r.error().debug();
  }
}

TEST(ReadText, TextWithoutNulTerminatorIsACapnpError) {
  std::vector<std::byte> bytes = tav_fixtures::encode_package(small_application());
  // The compiler version "tavc 1.2.3" is the first text: find it and clobber its NUL.
  const std::string needle = "tavc 1.2.3";
  // std::search with a predicate compares bytes to chars; the first match is taken, and the byte
  // after it is the NUL the text ends with.
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(),
                        [](std::byte a, char b) { return a == static_cast<std::byte>(b); });
  ASSERT_NE(it, bytes.end());
  *(it + static_cast<std::ptrdiff_t>(needle.size())) = std::byte{'!'};
  // With the NUL replaced the text is malformed as a Cap'n Proto text, and it is reported as a
  // Cap'n Proto error, not a UTF-8 one.
  auto r = read_bytes(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Capnp);
}

// Builds a Cap'n Proto struct pointer: tag 0 in bits 0-1, the signed word offset from the
// pointer's end in bits 2-31, data words in 32-47 and pointer count in 48-63; struct_ptr(0, 2, 12)
// is a root whose two data words follow at once.
std::uint64_t struct_ptr(std::int64_t offset, std::uint64_t data, std::uint64_t ptrs) {
  return (static_cast<std::uint64_t>(offset) << 2 & 0xffffffffULL) | data << 32 | ptrs << 48;
}

// Builds a list pointer: tag 1, offset as above, element size code in bits 32-34 and count in
// 35-63; code 2 is byte elements and code 7 is composite, where the count is in words.
std::uint64_t list_ptr(std::int64_t offset, std::uint64_t size_code, std::uint64_t count) {
  return 1 | (static_cast<std::uint64_t>(offset) << 2 & 0xffffffffULL) | size_code << 32 |
         count << 35;
}

// Root struct with a target text and `symbols` debug symbols whose names all
// point at one text of `text_bytes` bytes (NUL included).
std::vector<std::byte> shared_text_package(std::uint32_t symbols, std::uint32_t text_bytes) {
  // Layout: word 0 root pointer, words 1-2 data, words 3-14 the twelve pointers, word 15 the
  // target text, word 16 the composite tag, then two words per symbol and the shared text from
  // word big.
  const std::uint64_t text_words = (text_bytes + 7) / 8;
  const std::uint64_t big = 17 + 2ULL * symbols;
  std::vector<std::uint64_t> seg(big + text_words, 0);
  seg[0] = struct_ptr(0, 2, 12);
  // Schema version 5 in bytes 0-3 and the tile memory base in bytes 4-7, as layout_test checks.
  seg[1] = 5 | std::uint64_t{TILE_MEMORY_BASE} << 32;
  seg[2] = TILE_MEMORY_SIZE;
  // Pointer 1 sits at word 4; its end is word 5, so an offset of 10 reaches word 15.
  seg[4] = list_ptr(15 - 5, 2, 6);  // target
  const char target[8] = {'t', 'a', 'v', '2', '1', 0, 0, 0};
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= std::uint64_t(std::uint8_t(target[i])) << (8 * i);
  seg[15] = t;
  // Pointer 10 at word 13 ends at word 14, so offset 2 reaches the tag at word 16; the list holds
  // two words per symbol.
  seg[13] = list_ptr(16 - 14, 7, 2ULL * symbols);  // debugSymbols
  seg[16] = struct_ptr(symbols, 1, 1);             // composite tag: count
  for (std::uint64_t k = 0; k < symbols; ++k) {
    // Each element is one data word then one pointer, so symbol k's pointer is at 18 + 2k and its
    // offset to big is taken from the word after it.
    const std::uint64_t ptr_word = 18 + 2 * k;
    seg[ptr_word] = list_ptr(
        static_cast<std::int64_t>(big) - static_cast<std::int64_t>(ptr_word + 1), 2, text_bytes);
  }
  // Every text word but the last is filled; the last stays zero and holds the NUL.
  for (std::uint64_t w = 0; w + 1 < text_words; ++w) seg[big + w] = 0x6161616161616161ULL;
  // The table word holds count minus one (zero, so one segment) in its low half and the segment's
  // size in words in its high half.
  std::vector<std::uint64_t> file = {std::uint64_t{seg.size()} << 32};
  file.insert(file.end(), seg.begin(), seg.end());
  return testing::words_to_bytes(file);
}

TEST(ReadLimits, SharedObjectAmplificationIsBoundedByFileSize) {
  // One reference reads fine (and then fails validation: no tiles).
  auto once = read_bytes(shared_text_package(1, 64 * 1024));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error(), PackageError::invalid("application has no tiles"));
  // A thousand references to the same 64 KiB would copy 64 MiB from a 80 KiB file.
  auto many = read_bytes(shared_text_package(1000, 64 * 1024));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().kind(), PackageError::Kind::Capnp) << many.error().debug();
}

// A valid package of `tiles` tiles, each with one segment at the base of
// tile memory whose data pointer leads to the same 64 KiB of bytes.
std::vector<std::byte> shared_data_package(std::uint32_t tiles) {
  constexpr std::uint64_t DATA_BYTES = 64 * 1024;
  // Each tile takes 3 words and each segment list 4 (tag plus one 3-word Segment), so the shared
  // bytes start after 17 + 3t + 4t words.
  const std::uint64_t blob = 17 + 7ULL * tiles;
  std::vector<std::uint64_t> seg(blob + DATA_BYTES / 8, 0);
  seg[0] = struct_ptr(0, 2, 12);
  seg[1] = 5 | std::uint64_t{TILE_MEMORY_BASE} << 32;
  seg[2] = TILE_MEMORY_SIZE;
  seg[4] = list_ptr(15 - 5, 2, 6);             // target
  seg[15] = 0x0000003132766174ULL;             // "tav21"
  // Pointer 2 at word 5 ends at word 6, so offset 10 reaches the tag at word 16; the count is 3
  // words per tile.
  seg[5] = list_ptr(16 - 6, 7, 3ULL * tiles);  // tiles: 2 data words, 1 pointer each
  seg[16] = struct_ptr(tiles, 2, 1);
  for (std::uint64_t k = 0; k < tiles; ++k) {
    const std::uint64_t tile = 17 + 3 * k;
    const std::uint64_t list =
        17 + 3ULL * tiles + 4 * k;  // one Segment: tag, 2 data words, 1 pointer
    // The tile's first data word is k, so each tile has a different value there.
    seg[tile] = k;
    // The tile's pointer is its third word; its offset is counted from the word after it to its
    // one-element segment list.
    seg[tile + 2] = list_ptr(static_cast<std::int64_t>(list - (tile + 3)), 7, 3);
    seg[list] = struct_ptr(1, 2, 1);
    // The segment's address is the base in the low half and its memory size, 64 KiB, in the high
    // half.
    seg[list + 1] = std::uint64_t{TILE_MEMORY_BASE} | DATA_BYTES << 32;
    // Every segment's data pointer leads to the same bytes at word blob.
    seg[list + 3] = list_ptr(static_cast<std::int64_t>(blob - (list + 4)), 2, DATA_BYTES);
  }
  // A non-zero pattern that differs per word fills the shared bytes.
  for (std::uint64_t w = blob; w < seg.size(); ++w) seg[w] = 0x0123456789abcdefULL * (w + 1);
  std::vector<std::uint64_t> file = {std::uint64_t{seg.size()} << 32};
  file.insert(file.end(), seg.begin(), seg.end());
  return testing::words_to_bytes(file);
}

TEST(ReadLimits, SharedSegmentDataCostsNothingBeyondTheMessage) {
  // Six segments viewing the same 64 KiB: copied out, they would need
  // 384 KiB besides the 66 KiB message.
  const std::vector<std::byte> bytes = shared_data_package(6);
  testing::AlignedBytes aligned(bytes);
  std::expected<Application, PackageError> r;
  std::size_t peak = 0;
  {
    tav_testing::MemoryProbe probe;
    // The probe's scope ends after peak is taken, so only this read is measured.
    r = Application::read(aligned.span());
    peak = probe.peak();
  }
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  ASSERT_EQ(r->tiles.size(), 6u);
  const SharedBytes& first = r->tiles[0].segments[0].data;
  EXPECT_EQ(first.size(), 64u * 1024);
  // Each tile's data points at the same bytes, which shows the reader shares rather than copies
  // them.
  for (const TileImage& tile : r->tiles) EXPECT_EQ(tile.segments[0].data.data(), first.data());
  // The limit allows the message plus one 64 KiB copy, well under the 384 KiB six copies would
  // take.
  EXPECT_LT(peak, bytes.size() + 64 * 1024);
  // Past the traversal bound the same sharing is refused outright.
  auto many = read_bytes(shared_data_package(9));
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().display().find("traversal limit"), std::string::npos)
      << many.error().debug();
}

TEST(ReadLimits, TrailingBytesDoNotRaiseTheTraversalBound) {
  // 100 references to 64 KiB cost 800 Ki words of traversal, far beyond the
  // bound of a 66 KiB message; 1 MiB of trailing bytes must not buy them.
  std::vector<std::byte> bytes = shared_text_package(100, 64 * 1024);
  // One MiB of zero bytes after the message, which the reader treats as trailing bytes.
  bytes.resize(bytes.size() + (1 << 20), std::byte{0});
  auto r = read_bytes(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Capnp) << r.error().debug();
  EXPECT_NE(r.error().display().find("traversal limit"), std::string::npos) << r.error().debug();
}

TEST(ReadLimits, LargeLegitimatePackageReads) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = 64;
  options.code_bytes = 64 * 1024;
  const Application app = tav_fixtures::canonical_application(options);
  // Both framings, one segment and segments of 64 Ki words, must give back the same application.
  for (bool multi : {false, true}) {
    tav_fixtures::WriteOptions write;
    write.multi_segment = multi;
    write.segment_words = 64 * 1024;
    auto r = read_bytes(tav_fixtures::encode_package(app, write));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, app);
  }
}

TEST(ReadEvents, SuccessLogsBothInfoEvents) {
  tav_log::ScopedCapture capture(tav_log::Level::Info);
  auto r = read_bytes(tav_fixtures::encode_package(small_application()));
  ASSERT_TRUE(r.has_value());
  const auto& events = capture.events();
  // Exactly two events: the start message with no fields, then the completion message with the
  // tile count and compiler version as fields, in that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "reading application package");
  EXPECT_EQ(events[0].target, "tav_package");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(events[1].message, "application package read");
  EXPECT_EQ(events[1].level, tav_log::Level::Info);
  ASSERT_EQ(events[1].fields.size(), 2u);
  EXPECT_EQ(events[1].fields[0], tav_log::number("tiles", 1));
  EXPECT_EQ(events[1].fields[1], tav_log::display("compiler", std::string("tavc 1.2.3")));
}

TEST(ReadEvents, FailureLogsOnlyTheFirstEvent) {
  Application app = small_application();
  app.tiles.clear();
  // Even captured at Trace only the start event is logged; the empty tile list makes validation
  // fail before the completion event.
  tav_log::ScopedCapture capture(tav_log::Level::Trace);
  auto r = read_bytes(tav_fixtures::encode_package(app));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "reading application package");
}

TEST(ReadRecords, CanonicalPackageRoundTrips) {
  tav_fixtures::CanonicalOptions options;
  // Seventy tiles from the canonical fixture must read back equal to what was encoded.
  options.tiles = 70;
  const Application app = tav_fixtures::canonical_application(options);
  auto r = read_bytes(tav_fixtures::encode_package(app));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, app);
}

}  // namespace
}  // namespace tav_package
