// The whole path on the emulated card: the canonical application with its
// host exchange descriptor is loaded, the card learns the layout from its
// tile memory, and a session started and re-attached twice invokes every
// call with the outputs the card's formula predicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_card.hpp"
#include "tav_driver/loader.hpp"
#include "tav_emulator/host_descriptor.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"

namespace tav_driver::testing {
namespace {

using tav_emulator::predict_host_output;
using Bytes = std::vector<std::uint8_t>;

// The whole loading path runs on the emulated card: the canonical application is loaded through
// the bootloader Loader, and the tests check what the card's model learns from a host exchange
// descriptor placed in tile memory. place_host_exchange_descriptor must run on the application
// before loading for the card to learn any layout. Without a descriptor the card answers only the
// handshake and outputs stay poison; a damaged descriptor faults the card, and session start then
// times out. call_named returns the first call with the given name, and when none matches it
// records a test failure and falls back to the first call.
const tav_package::HostCall& call_named(const tav_package::Application& app,
                                        const std::string& name) {
  for (const auto& call : app.host_exchange.calls) {
    if (call.name == name) return call;
  }
  ADD_FAILURE() << "no call " << name;
  return app.host_exchange.calls.front();
}

bool load(const HostCard& card, const tav_package::Application& app) {
  const auto elf = tav_fixtures::bootloader_elf();
  // A missing bootloader fixture returns false without recording a failure of its own.
  if (!elf) return false;
  auto loader = Loader::create(card.dev(), *elf);
  if (!loader) {
    ADD_FAILURE() << loader.error().debug();
    return false;
  }
  // The loader's error, if any, is recorded, and the result tells the caller whether the load
  // succeeded.
  const auto loaded = loader->load(app, 23);
  if (!loaded) ADD_FAILURE() << loaded.error().debug();
  return loaded.has_value();
}

tav_package::Application canonical(std::uint32_t tiles) {
  tav_fixtures::CanonicalOptions options;
  options.tiles = tiles;
  return tav_fixtures::canonical_application(options);
}

TEST(HostLoaded, TheCardLearnsTheLayoutFromTheLoadedDescriptor) {
  tav_package::Application app = canonical(64);
  // The descriptor goes into the application before validate and load, so it ends up in the tile
  // memory the card reads.
  const auto placed = tav_emulator::place_host_exchange_descriptor(app);
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(app.validate());
  HostCard card;
  ASSERT_TRUE(load(card, app));
  ASSERT_TRUE(card.model().layout().has_value()) << card.model().descriptor_error();
  // The card learns everything but the invocation counts, which it keeps itself.
  std::vector<tav_package::HostCall> calls = app.host_exchange.calls;
  // Every call the card learns carries an invocation count of 1, so the expected copy is set to
  // match before the comparison.
  for (auto& call : calls) call.invocations = 1;
  EXPECT_EQ(card.model().layout()->calls, calls);
  EXPECT_EQ(card.model().layout()->command_page, app.host_exchange.command_page);
  EXPECT_EQ(card.model().layout()->command_offset, app.host_exchange.command_offset);

  auto session = card.session(app.host_exchange);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(session->attach());
  ASSERT_TRUE(session->attach());

  // Outputs are predicted with the invocation number; both "run" calls use inputs that depend on
  // n, so each call moves new data.
  const auto initialize = session->invoke("initialize", {});
  ASSERT_TRUE(initialize) << initialize.error().debug();
  EXPECT_EQ(initialize->size(), 4u);
  EXPECT_EQ(*initialize, predict_host_output(call_named(app, "initialize"), {}, 1));
  for (std::uint32_t n = 1; n <= 2; ++n) {
    const Bytes input = bytes_from(static_cast<std::uint8_t>(n), 16);
    const auto run = session->invoke("run", input);
    ASSERT_TRUE(run) << run.error().debug();
    EXPECT_EQ(run->size(), 16u);
    EXPECT_EQ(*run, predict_host_output(call_named(app, "run"), input, n));
  }
  const auto& stream = call_named(app, "stream");
  // The input length for "stream" is the total size of its input slices, as computed by
  // host_data_size.
  const Bytes stream_input = bytes_from(11, host_data_size(stream.inputs));
  const auto streamed = session->invoke("stream", stream_input);
  ASSERT_TRUE(streamed) << streamed.error().debug();
  EXPECT_EQ(*streamed, predict_host_output(stream, stream_input, 1));
  EXPECT_FALSE(card.card->faulted()) << card.card->fault_reason();
}

TEST(HostLoaded, WithoutADescriptorTheCardOnlyAnswersTheHandshake) {
  const tav_package::Application app = canonical(64);
  HostCard card;
  ASSERT_TRUE(load(card, app));
  // No descriptor was placed, so the card learns no layout.
  EXPECT_FALSE(card.model().layout().has_value());
  auto session = card.session(app.host_exchange);
  ASSERT_TRUE(session && session->start());
  const auto run = session->invoke("run", bytes_from(0, 16));
  ASSERT_TRUE(run) << run.error().debug();
  // The call still succeeds, but the card writes nothing, so every output byte is poison.
  EXPECT_EQ(*run, Bytes(16, OUTPUT_POISON));
  EXPECT_FALSE(card.card->faulted());
}

TEST(HostLoaded, ADamagedDescriptorIsACardFault) {
  tav_package::Application app = canonical(64);
  const auto placed = tav_emulator::place_host_exchange_descriptor(app);
  ASSERT_TRUE(placed);
  // A call count that the body cannot hold; the checksum still matches.
  for (auto& segment : app.tiles.back().segments) {
    // Only segments whose range strictly contains the descriptor address are edited, at byte 24
    // past the descriptor's start within that segment's data.
    if (segment.address < placed->address &&
        placed->address < segment.address + segment.memory_size) {
      segment.data.edit()[placed->address - segment.address + 24] = 0xFF;
    }
  }
  HostCard card;
  ASSERT_TRUE(load(card, app));  // the final mark was answered before the card looked
  EXPECT_TRUE(card.card->faulted());
  EXPECT_NE(card.card->fault_reason().find("host exchange descriptor at 0x"), std::string::npos)
      << card.card->fault_reason();
  EXPECT_FALSE(card.model().descriptor_error().empty());
  auto session = card.session(app.host_exchange);
  ASSERT_TRUE(session);
  // The faulted card no longer answers, so start fails with a timeout instead of a refusal.
  EXPECT_EQ(session->start().error().kind(), DriverError::Kind::Timeout);
}

}  // namespace
}  // namespace tav_driver::testing
