// The generated schema reproduces the file format's byte positions.
#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "schema/application.capnp.h"
#include "schema/profile.capnp.h"

namespace tav_package {
namespace {

// Reads width bytes starting at at as a little-endian integer, e.g. bytes 44 33 22 11 give
// 0x11223344.
std::uint64_t le(kj::ArrayPtr<const kj::byte> data, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{data[at + i]} << (8 * i);
  return v;
}

template <typename Builder>
kj::ArrayPtr<const kj::byte> data_section(Builder builder) {
  // The returned bytes view the builder's own memory, so setters called after this show up in
  // them, as the tests below rely on.
  return capnp::AnyStruct::Reader(builder.asReader()).getDataSection();
}

TEST(SchemaLayout, HostCallInvocationsIsStoredXorOneAtBytes8To11) {
  capnp::MallocMessageBuilder message;
  auto call = message.initRoot<schema::HostCall>();
  auto data = data_section(call);
  // Two data words: command in bytes 0-3, phases in 4-7, invocations in 8-11.
  ASSERT_EQ(data.size(), 16u);
  EXPECT_EQ(le(data, 8, 4), 0u) << "the default 1 is stored as zero bits";
  EXPECT_EQ(call.getInvocations(), 1u);
  call.setCommand(0x11223344);
  call.setPhases(0x55667788);
  call.setInvocations(6);
  EXPECT_EQ(le(data, 0, 4), 0x11223344u);
  EXPECT_EQ(le(data, 4, 4), 0x55667788u);
  // Fields are stored XORed with their default, so 6 lands as 6 ^ 1 = 7.
  EXPECT_EQ(le(data, 8, 4), 6u ^ 1u);
  EXPECT_EQ(capnp::AnyStruct::Reader(call.asReader()).getPointerSection().size(), 5u);
}

TEST(SchemaLayout, ExchangeActivityPacksFanoutAndPairedBit) {
  capnp::MallocMessageBuilder message;
  auto a = message.initRoot<schema::ExchangeActivity>();
  a.setKind(schema::ExchangeActivityKind::PARTNER_BUSY);
  a.setFanout(0xbeef);
  a.setStartCycle(0x01020304);
  a.setEndCycle(0x0a0b0c0d);
  a.setPaired(true);
  auto data = data_section(a);
  ASSERT_EQ(data.size(), 16u);
  // PARTNER_BUSY is stored as its ordinal 2 in the first two bytes.
  EXPECT_EQ(le(data, 0, 2), 2u);
  EXPECT_EQ(le(data, 2, 2), 0xbeefu);
  EXPECT_EQ(le(data, 4, 4), 0x01020304u);
  EXPECT_EQ(le(data, 8, 4), 0x0a0b0c0du);
  EXPECT_EQ(data[12], 1u) << "paired is bit 96: bit 0 of byte 12";
}

TEST(SchemaLayout, ProfileStepAndHostSliceAndApplicationPositions) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setSchemaVersion(5);
  root.setTileMemoryBase(0x4c000);
  root.setTileMemorySize(0x9c000);
  auto app = data_section(root);
  // Schema version, base and size take bytes 0 to 11 of two data words; the 12 pointers match the
  // root that read_test builds by hand.
  ASSERT_EQ(app.size(), 16u);
  EXPECT_EQ(le(app, 0, 4), 5u);
  EXPECT_EQ(le(app, 4, 4), 0x4c000u);
  EXPECT_EQ(le(app, 8, 4), 0x9c000u);
  EXPECT_EQ(capnp::AnyStruct::Reader(root.asReader()).getPointerSection().size(), 12u);

  auto step = root.initProfileTiles(1)[0].initSteps(1)[0];
  step.setEpoch(0x33);
  step.setKind(schema::StepKind::IDLE);
  step.setExchangeEventCycles(0x77);
  auto s = data_section(step);
  ASSERT_EQ(s.size(), 24u);
  EXPECT_EQ(le(s, 8, 4), 0x33u);
  // IDLE is stored as 3 at bytes 12 and 13; bytes 0 to 7 are not checked here.
  EXPECT_EQ(le(s, 12, 2), 3u);
  EXPECT_EQ(le(s, 16, 4), 0x77u);

  auto slice = root.initHostExchange().initCalls(1)[0].initInputs(1)[0];
  slice.setPage(9);
  slice.setPageOffset(0x1111);
  slice.setFileOffset(0x2222);
  slice.setSize(0x3333);
  auto h = data_section(slice);
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(le(h, 0, 4), 9u);
  // Bytes 4 to 7 are padding between the 32-bit page and the 64-bit offsets and stay zero.
  EXPECT_EQ(le(h, 4, 4), 0u);
  EXPECT_EQ(le(h, 8, 8), 0x1111u);
  EXPECT_EQ(le(h, 16, 8), 0x2222u);
  EXPECT_EQ(le(h, 24, 8), 0x3333u);

  // getHostExchange returns the exchange initialised above, so the pages sit beside its calls.
  auto page = root.getHostExchange().initPages(1)[0];
  page.setIndex(4);
  page.setSize(0x8000);
  auto p = data_section(page);
  EXPECT_EQ(le(p, 0, 4), 4u);
  EXPECT_EQ(le(p, 8, 8), 0x8000u);
}

}  // namespace
}  // namespace tav_package
