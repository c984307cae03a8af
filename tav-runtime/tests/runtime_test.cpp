// Runtime against the emulated card: open-and-configure, load with the
// package's configuration writes, and independent sessions.
#include "tav_runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "tav_emulator/card.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/canonical.hpp"
#include "tav_fixtures/config_image.hpp"

namespace {

using tav_runtime::Runtime;

// Each test gets a fresh emulated card, the fixture bootloader ELF and a canonical application cut
// to 64 tiles. Tests that need other card settings replace card_ before calling open, since open
// hands *card_ to Runtime::open.
class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Runtime::open blocks every signal on this thread; give it back after.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_), 0);
    card_ = tav_emulator::make_card();
    auto elf = tav_fixtures::bootloader_elf();
    // The fixture ELF can fail to build; its error is shown and SetUp stops before the value is
    // moved out.
    ASSERT_TRUE(elf.has_value()) << elf.error();
    bootloader_ = std::move(*elf);
    tav_fixtures::CanonicalOptions options;
    options.tiles = 64;
    app_ = tav_fixtures::canonical_application(options);
  }
  void TearDown() override { ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

  [[nodiscard]] std::expected<Runtime, tav_driver::DriverError> open(
      std::span<const std::uint8_t> config) {
    return Runtime::open("/dev/tav0", config, *card_);
  }

  // Host register writes to `offset` recorded after trace position `from`.
  std::vector<std::uint32_t> writes_to(std::uint32_t offset, std::size_t from = 0) const {
    // Filters the card's trace for Write entries at this offset, starting at index from. A test
    // that passes the trace size taken after open skips the writes made by open's replay.
    std::vector<std::uint32_t> values;
    const auto& entries = card_->trace().entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
      if (entries[i].kind == tav_emulator::TraceEntry::Kind::Write && entries[i].offset == offset) {
        values.push_back(entries[i].value);
      }
    }
    return values;
  }

  // Offsets of register writes after the last kernel request (the loader's
  // release of its transport).
  std::vector<std::uint32_t> writes_after_release() const {
    const auto& entries = card_->trace().entries();
    // last_request stays 0 when the trace holds no Request entry, and then every write in the
    // trace is counted.
    std::size_t last_request = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind == tav_emulator::TraceEntry::Kind::Request) last_request = i;
    }
    std::vector<std::uint32_t> offsets;
    // The scan starts at the Request entry itself, but that entry is not a Write, so it adds
    // nothing.
    for (std::size_t i = last_request; i < entries.size(); ++i) {
      if (entries[i].kind == tav_emulator::TraceEntry::Kind::Write) offsets.push_back(entries[i].offset);
    }
    return offsets;
  }

  // Holds the thread's signal mask from SetUp. TearDown puts it back so the blocking done by open
  // does not carry into later tests on the same thread.
  sigset_t saved_mask_{};
  std::unique_ptr<tav_emulator::Card> card_;
  std::vector<std::uint8_t> bootloader_;
  tav_package::Application app_;
};

TEST_F(RuntimeTest, OpenBlocksSignalsAndConfiguresTheDevice) {
  auto runtime = open(tav_fixtures::r340_init_image());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(::sigismember(&mask, SIGINT), 1);
  EXPECT_EQ(::sigismember(&mask, SIGTERM), 1);
  // Each register holds the last value the image wrote to it.
  std::map<std::uint32_t, std::uint32_t> last;
  for (const tav_fixtures::ConfigWrite& write : tav_fixtures::r340_init_writes()) {
    // 0x302C and 0x3030 are left out of the comparison. Assigning into the map keeps only the last
    // write per offset, so two writes to one register are checked against the second value.
    if (write.offset != 0x302C && write.offset != 0x3030) last[write.offset] = write.value;
  }
  // Stops the test from passing with nothing compared if every write were filtered out.
  ASSERT_FALSE(last.empty());
  for (const auto& [offset, value] : last) {
    EXPECT_EQ(card_->reg(offset), value) << std::hex << offset;
  }
  // A successful open leaves exactly one descriptor open on the card.
  EXPECT_EQ(card_->open_descriptors(), 1u);
}

TEST_F(RuntimeTest, FailedReplayClosesTheDevice) {
  std::vector<std::uint8_t> broken = tav_fixtures::r340_init_image();
  // With its first byte changed, the image is rejected. Open must report Invalid and leave no
  // descriptor or mapping open.
  broken[0] = 'X';
  auto runtime = open(broken);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().kind(), tav_driver::DriverError::Kind::Invalid);
  EXPECT_EQ(card_->open_descriptors(), 0u);
  EXPECT_EQ(card_->open_mappings(), 0u);
}

TEST_F(RuntimeTest, FailedInitializeClosesTheDevice) {
  tav_emulator::Settings settings;
  // The card answers the mailbox with a value the runtime does not accept, so open fails. The test
  // checks that nothing stays open afterwards.
  settings.mailbox_response = 0x12345678;
  card_ = tav_emulator::make_card(settings);
  auto runtime = open(tav_fixtures::r340_init_image());
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(card_->open_descriptors(), 0u);
  EXPECT_EQ(card_->open_mappings(), 0u);
}

TEST_F(RuntimeTest, LoadAppliesConfigurationWritesInOrderUntilOneFails) {
  // The middle offset is rejected. 0xA1 reaches 0x100, but 0x104 is never written, so the writes
  // stop at the first failure rather than skipping it.
  app_.device_config_writes = {{0x100, 0xA1}, {0x80000, 0xA2}, {0x104, 0xA3}};
  auto runtime = open(tav_fixtures::r340_init_image());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto loaded = runtime->load(app_, bootloader_, 23);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(writes_to(0x100), std::vector<std::uint32_t>{0xA1});
  EXPECT_TRUE(writes_to(0x104).empty());
  // The writes come after the loader has released its transport buffer.
  EXPECT_EQ(writes_after_release(), (std::vector<std::uint32_t>{0x100}));
}

TEST_F(RuntimeTest, LoadWithoutConfigurationWritesEndsWithTheLoad) {
  app_.device_config_writes.clear();
  auto runtime = open(tav_fixtures::r340_init_image());
  ASSERT_TRUE(runtime.has_value());
  ASSERT_TRUE(runtime->load(app_, bootloader_, 23).has_value());
  // Nothing is written after the loader released its transport.
  EXPECT_TRUE(writes_after_release().empty());
}

TEST_F(RuntimeTest, FailedLoadMakesNoConfigurationWrite) {
  tav_emulator::Settings settings;
  // A stuck mark at 0x302C makes the load time out. before is the trace length after open, so only
  // writes made during load are searched for 0x100.
  settings.stuck_marks.push_back({0x302C, std::nullopt, std::nullopt});
  card_ = tav_emulator::make_card(settings);
  app_.device_config_writes = {{0x100, 0xA1}};
  auto runtime = open(tav_fixtures::r340_init_image());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  std::size_t before = card_->trace().entries().size();
  auto loaded = runtime->load(app_, bootloader_, 23);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), tav_driver::DriverError::Kind::Timeout);
  EXPECT_TRUE(writes_to(0x100, before).empty());
}

// host_session copies the exchange record. first, made before app_'s calls were cleared, can still
// invoke "initialize". second, made from the cleared record, reports the call as unknown.
TEST_F(RuntimeTest, SessionsOwnIndependentCopiesOfTheHostExchange) {
  auto runtime = open(tav_fixtures::r340_init_image());
  ASSERT_TRUE(runtime.has_value());
  ASSERT_TRUE(runtime->load(app_, bootloader_, 23).has_value());
  auto first = runtime->host_session(app_);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Changing or dropping the application's record afterwards changes nothing.
  app_.host_exchange.calls.clear();
  auto second = runtime->host_session(app_);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(first->start().has_value());
  auto output = first->invoke("initialize", {});
  ASSERT_TRUE(output.has_value()) << output.error().display();
  EXPECT_EQ(output->size(), 4u);
  auto unknown = second->resolve_call("initialize");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "invalid device data: unknown host call initialize");
}

}  // namespace
