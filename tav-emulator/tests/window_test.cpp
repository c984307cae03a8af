// The register window: mapping rules, host loads and stores, accesses that
// miss the window, registers that do not clear, and the peripheral hooks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "tav_emulator/peripheral.hpp"

namespace tav_emulator {
namespace {

using testing::OpenCard;
using testing::unruled;

TEST(Mapping, OnlyTheWholeWindowOfAnOpenDescriptorMaps) {
  Card card;
  errno = 0;
  // Descriptor 42 was never opened, so mapping fails with EBADF even with the full window length.
  EXPECT_EQ(card.map(42, 0x80000), nullptr);
  EXPECT_EQ(errno, EBADF);
  const int fd = card.open("/dev/tav0", O_RDWR);
  // Only exactly 0x80000 bytes maps: zero, a single page and one byte over the window all fail
  // with EINVAL.
  for (std::size_t length : {std::size_t{0}, std::size_t{0x1000}, std::size_t{0x80001}}) {
    errno = 0;
    EXPECT_EQ(card.map(fd, length), nullptr) << length;
    EXPECT_EQ(errno, EINVAL) << length;
  }
  void* window = card.map(fd, 0x80000);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(window) % 4096, 0u);
  EXPECT_EQ(card.open_mappings(), 1u);

  errno = 0;
  // A partial unmap is refused and leaves the mapping in place, as the full unmap right after
  // still succeeds.
  EXPECT_EQ(card.unmap(window, 0x1000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(card.unmap(window, 0x80000), 0);
  EXPECT_EQ(card.open_mappings(), 0u);
  EXPECT_EQ(card.unmap(window, 0x80000), -1);  // not mapped any more
}

TEST(Window, StoresReadBackAndEveryAccessIsTracedInOrder) {
  OpenCard c(unruled());
  c.card.trace().clear();
  c.store(0x2000, 0xDEADBEEF);
  c.store(0x7FFFC, 7);
  c.store(0, 1);
  EXPECT_EQ(c.load(0x2000), 0xDEADBEEFu);
  EXPECT_EQ(c.load(0x7FFFC), 7u);
  EXPECT_EQ(c.load(0x4), 0u);
  // Each access is recorded as a store flag, an offset and a value, loads included, in the order
  // the host made them.
  EXPECT_EQ(c.card.trace().accesses(), (std::vector<Access>{{true, 0x2000, 0xDEADBEEF},
                                                            {true, 0x7FFFC, 7},
                                                            {true, 0, 1},
                                                            {false, 0x2000, 0xDEADBEEF},
                                                            {false, 0x7FFFC, 7},
                                                            {false, 0x4, 0}}));
  EXPECT_FALSE(c.card.faulted());
}

TEST(Window, AccessesMissingTheWindowFaultTheCard) {
  struct Case {
    const char* name;
    std::ptrdiff_t byte_offset;
    const char* reason_part;
  };
  const std::vector<Case> cases = {
      {"past the end", 0x80000, "outside the window"},
      {"before the start", -4, "outside the window"},
      {"misaligned", 0x2002, "misaligned"},
  };
  // Each case gets a fresh card, so the two reasons counted come from this case's load and store
  // alone; a missed load returns all ones and neither access is traced.
  for (const auto& k : cases) {
    OpenCard c;
    c.card.trace().clear();
    auto* base = reinterpret_cast<volatile std::byte*>(c.window);
    // Built from the window base plus a byte offset, so the address can fall one word past the
    // end, one word before the start, or two bytes off alignment.
    auto* address = reinterpret_cast<volatile std::uint32_t*>(
        reinterpret_cast<std::uintptr_t>(base) + k.byte_offset);
    EXPECT_EQ(c.card.load32(address), 0xFFFFFFFFu) << k.name;
    c.card.store32(address, 5);
    EXPECT_TRUE(c.card.faulted()) << k.name;
    EXPECT_NE(c.card.fault_reason().find(k.reason_part), std::string::npos)
        << k.name << ": " << c.card.fault_reason();
    EXPECT_TRUE(c.card.trace().accesses().empty()) << k.name;
    EXPECT_EQ(c.card.fault_reasons().size(), 2u) << k.name;
  }
}

TEST(Window, AccessAfterUnmapFaults) {
  OpenCard c;
  // The fixture's own window is unmapped, so the next load finds no mapping and faults with that
  // reason.
  ASSERT_EQ(c.card.unmap(const_cast<std::uint32_t*>(c.window), 0x80000), 0);
  (void)c.load(0x2000);
  EXPECT_NE(c.card.fault_reason().find("no window mapped"), std::string::npos);
}

TEST(Window, StuckRegisterKeepsItsValue) {
  Settings settings;
  settings.stuck_registers = {{0x302C, 1}, {0x2000, 0xFFFFFFFF}};
  OpenCard c(settings);
  EXPECT_EQ(c.load(0x302C), 1u);
  c.store(0x302C, 0);
  EXPECT_EQ(c.load(0x302C), 1u);
  c.store(0x2000, 0);
  c.card.set_reg(0x2000, 0);  // not even the card changes it
  EXPECT_EQ(c.load(0x2000), 0xFFFFFFFFu);
  // The host's store is still traced even though the register kept its value.
  EXPECT_EQ(c.card.trace().writes_to(0x302C), (std::vector<std::uint32_t>{0}));
}

TEST(Window, CardSideAccessIsNotTraced) {
  OpenCard c;
  c.card.trace().clear();
  // set_reg and reg act as the card itself and leave no trace entry, yet a host load sees the
  // value they set.
  c.card.set_reg(0x5404, 0x2);
  EXPECT_EQ(c.card.reg(0x5404), 0x2u);
  EXPECT_TRUE(c.card.trace().entries().empty());
  EXPECT_EQ(c.load(0x5404), 0x2u);
}

TEST(Window, ExchangeControlsAreReadByInstance) {
  OpenCard c;
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    // Each instance's control gets 100 plus its index, so exchange_controls can be checked to
    // return them indexed by instance.
    c.store(exchange_control_offset(i), static_cast<std::uint32_t>(100 + i));
  }
  const auto values = c.card.exchange_controls();
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) EXPECT_EQ(values[i], 100 + i) << i;
  EXPECT_EQ(exchange_control_offset(7), 0x5404u + 7 * 0x400);
  // Instances 0 to 7 sit 0x400 apart from 0x5404 and instances from 8 on sit 0x400 apart from
  // 0x1B804, so instance 15 is 0x1B804 plus 7 strides.
  EXPECT_EQ(exchange_control_offset(15), 0x1B804u + 7 * 0x400);
  EXPECT_EQ(exchange_control_value(1), 0x2u | (1u << 3) | (1u << 9) | (1u << 15) | (1u << 21));
  EXPECT_EQ(EXCHANGE_PARKED, 0x7FFFFFAu);
  EXPECT_EQ(exchange_control_instance(0x1B804), 8u);
  EXPECT_FALSE(exchange_control_instance(0x5408).has_value());
}

// Records what the card tells it; answers loads of 0x100 with a counter.
class Recorder final : public Peripheral {
 public:
  // Holds the log by reference, so the vector must outlive the peripheral.
  explicit Recorder(std::vector<std::string>& log) : log_(log) {}
  void on_added(Card& card) override {
    log_.push_back("added");
    // Claiming HSP_SYNC_B here is what makes marks_claimed true for it and false for HSP_SYNC_A in
    // the test below.
    card.claim_marks(HSP_SYNC_B);
  }
  void on_store(Card& card, std::uint32_t offset, std::uint32_t value) override {
    // The register is read inside the hook, so the log shows whether the store had already landed;
    // the test expects it had ("holds 9").
    log_.push_back("store " + std::to_string(offset) + "=" + std::to_string(value) + " holds " +
                   std::to_string(card.reg(offset)));
  }
  void on_load(Card& card, std::uint32_t offset) override {
    log_.push_back("load " + std::to_string(offset));
    // The counter is written before the host's load returns, so successive loads of 0x100 read 1,
    // then 2.
    if (offset == 0x100) card.set_reg(0x100, ++loads_);
  }
  void on_request(Card&, unsigned long request) override {
    log_.push_back("request " + std::string(*request_name(request)));
  }

 private:
  std::vector<std::string>& log_;
  std::uint32_t loads_ = 0;
};

TEST(Peripherals, AreToldOfEveryAccessAndCarriedOutRequest) {
  std::vector<std::string> log;
  OpenCard c;
  c.card.add_peripheral(std::make_unique<Recorder>(log));
  EXPECT_TRUE(c.card.marks_claimed(HSP_SYNC_B));
  EXPECT_FALSE(c.card.marks_claimed(HSP_SYNC_A));
  EXPECT_NE(c.card.find_peripheral<Recorder>(), nullptr);

  c.store(0x2000, 9);
  EXPECT_EQ(c.load(0x100), 1u);
  EXPECT_EQ(c.load(0x100), 2u);
  // REQ_SET_ID before attach is refused, and the expected log has no entry for it; bring_up then
  // reports attach and set-id in that order.
  EXPECT_EQ(c.request(REQ_SET_ID), EINVAL);  // refused: not reported
  c.bring_up();
  EXPECT_EQ(log, (std::vector<std::string>{"added", "store 8192=9 holds 9", "load 256", "load 256",
                                           "request attach", "request set-id"}));
  // The trace shows what the host saw after the peripheral's update.
  EXPECT_EQ(c.card.trace().reads_of(0x100), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace tav_emulator
