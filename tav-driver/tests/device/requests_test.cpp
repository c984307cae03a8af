// The kernel request numbers and records against the system's own ioctl
// encoding, and the exchange buffer register arithmetic.
#include "tav_driver/requests.hpp"

#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <cstdint>

#include "tav_driver/exchange_buffer.hpp"

namespace tav_driver {
namespace {

constexpr unsigned TYPE = 0xED;

// The kernel's own macros, so the numbers do not merely restate our encoder.
static_assert(REQUEST_ATTACH == _IOWR(TYPE, 0x0A, std::uint64_t));
static_assert(REQUEST_ATTACH_BUFFER == _IOWR(TYPE, 0x0B, std::uint64_t));
static_assert(REQUEST_DETACH_BUFFER == _IOWR(TYPE, 0x0C, std::uint64_t));
static_assert(REQUEST_SET_ID == _IOWR(TYPE, 0x0E, std::uint64_t));
static_assert(REQUEST_DETACH_ALL_BUFFERS == _IO(TYPE, 0x12));
static_assert(REQUEST_ICU_MAILBOX == _IOWR(TYPE, 0x1F, std::uint64_t));
static_assert(REQUEST_STOP_MONITORING == _IO(TYPE, 0x22));
static_assert(REQUEST_START_MONITORING == _IO(TYPE, 0x23));
static_assert(REQUEST_ACCUMULATE_ERRORS == _IO(TYPE, 0x24));
static_assert(REQUEST_NOTIFY_RESET == _IOW(TYPE, 0x2D, std::uint32_t));
static_assert(REQUEST_SET_SECONDARY_ID == _IOW(TYPE, 0x2F, std::uint64_t));
static_assert(ioc::encode(ioc::READ, 0x12, 0x34, 0x56) == _IOR(0x12, 0x34, char[0x56]));

TEST(Requests, RecordsHaveTheKernelLayout) {
  // The kernel reads these records by address: offsets as laid out in memory.
  AttachBufferData data{7, 0x1000, 0x1122334455667788};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&data);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[5], 0x10);
  EXPECT_EQ(bytes[8], 0x88);
  EXPECT_EQ(bytes[15], 0x11);
  EXPECT_EQ(MailboxMessage{}, (MailboxMessage{{0, 0, 0, 0, 0}}));
  EXPECT_EQ(ICU_RESET_REQUEST.words[0], 0x4078020Eu);
}

TEST(ExchangeBufferRegisters, AddressesAndControlValues) {
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(xb::address(i), 0x5404 + 0x400 * i);
  for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(xb::address(i), 0x1B804 + 0x400 * (i - 8));
  EXPECT_EQ(xb::control(0), 0x2u);
  // Bit 1 plus the lowest bit of each of the four fields (bits 3, 9, 15, 21).
  EXPECT_EQ(xb::control(1), (1u << 1) | (1u << 3) | (1u << 9) | (1u << 15) | (1u << 21));
  // Bits 0, 2 and 27-31 stay clear; every field all ones.
  EXPECT_EQ(xb::control(0x3F), 0x07FFFFFAu);
  // Only the low six bits of the request id count.
  EXPECT_EQ(xb::control(0x41), xb::control(1));
  EXPECT_EQ(xb::control(0xFFFFFFFF), xb::PARKED);
}

}  // namespace
}  // namespace tav_driver
