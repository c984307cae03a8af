// The emulated card's host exchange model on the bare card: the output
// formula, the handshake without a layout, the startup acknowledgement,
// card faults and the report section.
#include "tav_emulator/host_model.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/registers.hpp"

namespace tav_emulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HostOutputFormula, MatchesTheDocumentedFunction) {
  // command 2, invocation 1: key 0xC25ABDD9; input 10 20 30.
  const Bytes input{0x10, 0x20, 0x30};
  const Bytes expected{0xC9, 0x9C, 0x68, 0xD1, 0xFD, 0x88};
  for (std::size_t j = 0; j < expected.size(); ++j) {
    EXPECT_EQ(host_output_byte(2, 1, input, j), expected[j]) << j;
  }
  EXPECT_EQ(host_output_byte(2, 1, input, 300), 0xF8);
  // Without input only the key and position remain.
  EXPECT_EQ(host_output_byte(2, 1, {}, 0), 0xD9);
  // Another invocation gives other bytes.
  EXPECT_NE(host_output_byte(2, 2, input, 0), host_output_byte(2, 1, input, 0));
}

TEST(HostOutputFormula, BlockFillEqualsTheBytewiseFunction) {
  const Bytes input{1, 2, 3, 4, 5, 6, 7};
  for (const std::uint64_t first : {0ull, 3ull, 250ull, 1000003ull}) {
    Bytes block(600);
    fill_host_output(0xDEAD, 3, input, first, block);
    for (std::size_t i = 0; i < block.size(); ++i) {
      ASSERT_EQ(block[i], host_output_byte(0xDEAD, 3, input, first + i)) << first << "+" << i;
    }
  }
}

// Around the mask's period (1004 bytes) and the input's length the block
// fill changes block, wraps the input or starts mid-period: every byte still
// equals the reference.
TEST(HostOutputFormula, BlockFillAroundThePeriodAndTheInputLength) {
  struct Case {
    std::size_t input;
    std::uint64_t first;
    std::size_t out;
  };
  const Case cases[] = {
      {0, 0, 1004},       {0, 1003, 2008},     {0, 1005, 4017},    {1, 0, 2007},
      {1, 1, 2008},       {3, 1002, 2009},     {7, 999, 5000},     {251, 250, 4016},
      {1003, 1003, 3013}, {1004, 0, 2008},     {1004, 1004, 4017}, {1005, 1, 4015},
      {1005, 1004, 6030}, {2047, 2046, 4096},  {2048, 2047, 4097}, {2049, 2048, 8200},
      {4016, 4015, 8033}, {5000, 4999, 12001}, {9000, 1004, 9001}, {1004, 1ull << 40, 3012},
      {2008, 2007, 2007}, {2008, 2008, 2009},  {4095, 3, 2010},    {17, 1ull << 33, 5021},
      {0, 5, 13},         {3, 2, 5},           {64, 0, 64},        {64, 10, 64},
      {1, 1003, 9},       {4096, 4095, 8193},  {4097, 100, 12000}, {1, 0, 3 * 4016 + 5},
  };
  for (const Case& c : cases) {
    Bytes input(c.input);
    for (std::size_t i = 0; i < input.size(); ++i)
      input[i] = static_cast<std::uint8_t>(i * 131 + 7);
    Bytes out(c.out + 2, 0xEE);  // a guard byte either side
    fill_host_output(0xC0FFEE, 9, input, c.first, std::span<std::uint8_t>(out).subspan(1, c.out));
    ASSERT_EQ(out.front(), 0xEE) << c.input << " " << c.first << " " << c.out;
    ASSERT_EQ(out.back(), 0xEE) << c.input << " " << c.first << " " << c.out;
    for (std::size_t i = 0; i < c.out; ++i) {
      ASSERT_EQ(out[i + 1], host_output_byte(0xC0FFEE, 9, input, c.first + i))
          << "input " << c.input << " first " << c.first << " out " << c.out << " at " << i;
    }
  }
}

TEST(HostOutputFormula, PredictionMasksUncoveredInputAndLeavesGapsZero) {
  tav_package::HostCall call;
  call.command = 4;
  call.inputs = {{1, 0, 0, 2}, {1, 8, 4, 2}};  // input bytes 2..3 are never sent
  call.outputs = {{1, 16, 0, 3}, {1, 32, 5, 2}};
  const Bytes input{9, 8, 7, 6, 5, 4};
  const Bytes held{9, 8, 0, 0, 5, 4};
  EXPECT_EQ(card_input(call, input), held);
  const Bytes out = predict_host_output(call, input, 1);
  ASSERT_EQ(out.size(), 7u);
  for (const std::size_t j : {0, 1, 2, 5, 6}) EXPECT_EQ(out[j], host_output_byte(4, 1, held, j));
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], 0);
}

// The full card, opened and brought up as a host would.
struct ModelCard {
  ModelCard() : card(make_card(testing::unruled())) {
    fd = card->open(card->settings().node.c_str(), O_RDWR | O_CLOEXEC);
    window = static_cast<volatile std::uint32_t*>(card->map(fd, WINDOW_SIZE));
    card->ioctl(fd, REQ_ATTACH, 0);
    card->ioctl(fd, REQ_SET_ID, 0);
  }
  ~ModelCard() {
    card->unmap(const_cast<std::uint32_t*>(window), WINDOW_SIZE);
    card->close(fd);
  }
  HostExchangeModel& model() { return *card->find_peripheral<HostExchangeModel>(); }
  void store(std::uint32_t offset, std::uint32_t value) {
    card->store32(window + offset / 4, value);
  }
  std::uint32_t load(std::uint32_t offset) { return card->load32(window + offset / 4); }
  int attach(std::uint32_t index, Bytes& memory) {
    std::array<std::byte, 16> record{};
    testing::put_le(record.data(), index, 4);
    testing::put_le(record.data() + 4, memory.size(), 4);
    testing::put_le(record.data() + 8, reinterpret_cast<std::uintptr_t>(memory.data()), 8);
    return card->ioctl(fd, REQ_ATTACH_BUFFER, reinterpret_cast<std::uintptr_t>(record.data()));
  }

  std::unique_ptr<Card> card;
  int fd = -1;
  volatile std::uint32_t* window = nullptr;
};

tav_package::HostExchange one_call() {
  tav_package::HostExchange layout;
  layout.command_page = 0;
  layout.command_offset = 4;
  tav_package::HostCall call;
  call.name = "double";
  call.command = 0x21;
  call.phases = 2;
  call.inputs = {{1, 0, 0, 4}};
  call.input_batch_ends = {1};
  call.outputs = {{1, 8, 0, 4}};
  call.output_batch_ends = {1};
  layout.calls = {call};
  return layout;
}

TEST(HostExchangeModel, WithoutALayoutItOnlyAnswersTheHandshake) {
  ModelCard c;
  ASSERT_NE(&c.model(), nullptr);
  EXPECT_TRUE(c.card->marks_claimed(HSP_SYNC_B));
  for (int i = 0; i < 3; ++i) {
    c.store(HSP_SYNC_B, 1);
    EXPECT_EQ(c.load(HSP_SYNC_B), 0u);
  }
  EXPECT_EQ(c.model().acknowledgements(), 3u);
  EXPECT_FALSE(c.card->faulted());
}

TEST(HostExchangeModel, FollowsACallThroughItsPhasesOnAttachedPages) {
  ModelCard c;
  c.model().learn(one_call());
  Bytes command(16, 0), data(16, 0);
  command[4] = 0x21;
  data[0] = 1, data[1] = 2, data[2] = 3, data[3] = 4;
  ASSERT_EQ(c.attach(0, command), 0);
  ASSERT_EQ(c.attach(1, data), 0);

  // The startup handshake's acknowledgement is not a call.
  c.store(HSP_SYNC_A, 1);
  c.store(HSP_SYNC_B, 1);
  EXPECT_FALSE(c.model().in_call());
  EXPECT_EQ(c.model().startups(), 1u);

  c.store(HSP_SYNC_B, 1);  // phase 0
  EXPECT_TRUE(c.model().in_call());
  EXPECT_EQ(Bytes(data.begin() + 8, data.begin() + 12), Bytes(4, 0));
  c.store(HSP_SYNC_B, 1);  // phase 1: the last, the card answers
  EXPECT_FALSE(c.model().in_call());
  EXPECT_EQ(c.load(HSP_SYNC_B), 0u);
  const Bytes input{1, 2, 3, 4};
  Bytes expected(4);
  fill_host_output(0x21, 1, input, 0, expected);
  EXPECT_EQ(Bytes(data.begin() + 8, data.begin() + 12), expected);
  EXPECT_EQ(c.model().invocations("double"), 1u);

  const auto report = c.card->report();
  ASSERT_TRUE(report.contains("host_exchange"));
  EXPECT_EQ(report["host_exchange"]["invocations"]["double"], 1);
  EXPECT_EQ(report["host_exchange"]["startups"], 1);
  EXPECT_EQ(report["host_exchange"]["descriptor"], true);
}

// The card reads a one-slice input where it lies and writes outputs in
// place; a host that attached one memory as two slots, so that the output
// lies over the input, still gets the output of the input as it was.
TEST(HostExchangeModel, OutputOverTheInputThroughAnotherSlotUsesTheInputAsItWas) {
  for (const std::size_t shift : {0, 16, 63}) {
    ModelCard c;
    tav_package::HostExchange layout = one_call();
    layout.calls[0].inputs = {{1, 0, 0, 64}};
    layout.calls[0].outputs = {{2, shift, 0, 64}};
    c.model().learn(layout);
    Bytes command(16, 0), data(128, 0);
    command[4] = 0x21;
    for (std::size_t i = 0; i < 64; ++i) data[i] = static_cast<std::uint8_t>(3 * i + 1);
    const Bytes input(data.begin(), data.begin() + 64);
    ASSERT_EQ(c.attach(0, command), 0);
    ASSERT_EQ(c.attach(1, data), 0);
    ASSERT_EQ(c.attach(2, data), 0);  // the same memory again
    c.store(HSP_SYNC_B, 1);           // phase 0
    c.store(HSP_SYNC_B, 1);           // phase 1: the card reads and writes
    ASSERT_FALSE(c.card->faulted()) << c.card->fault_reason();
    Bytes expected(64);
    fill_host_output(0x21, 1, input, 0, expected);
    const auto at = static_cast<std::ptrdiff_t>(shift);
    EXPECT_EQ(Bytes(data.begin() + at, data.begin() + at + 64), expected) << shift;
  }
}

TEST(HostExchangeModel, FaultsOnWhatItCannotFollow) {
  struct Case {
    const char* what;
    std::uint8_t command;
    bool attach_data;
    std::string fault;
  };
  const std::vector<Case> cases{
      {"unknown command word", 0x22, true, "host exchange: unknown command word 0x22"},
      {"data page detached", 0x21, false,
       "host exchange: call double phase 1 needs page 1, which is not attached"},
  };
  for (const Case& k : cases) {
    ModelCard c;
    c.model().learn(one_call());
    Bytes command(16, 0), data(16, 0);
    command[4] = k.command;
    ASSERT_EQ(c.attach(0, command), 0);
    if (k.attach_data) {
      ASSERT_EQ(c.attach(1, data), 0);
    }
    c.store(HSP_SYNC_B, 1);
    c.store(HSP_SYNC_B, 1);
    EXPECT_EQ(c.card->fault_reason(), k.fault) << k.what;
    // A faulted card answers no more marks.
    EXPECT_EQ(c.load(HSP_SYNC_B), 1u) << k.what;
  }
}

}  // namespace
}  // namespace tav_emulator
