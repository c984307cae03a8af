// Fuzzes configuration image replay on an emulated card: any bytes end in
// success or one of the image's Invalid errors, the card never sees an
// access outside its window, and a successful replay writes exactly the
// image's non-HSP records plus the two clears.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tav_driver/configuration_image.hpp"
#include "tav_driver/device.hpp"
#include "emulated_device.hpp"

namespace {

bool expected_rejection(const tav_driver::DriverError& error) {
  if (error.kind() != tav_driver::DriverError::Kind::Invalid) return false;
  const std::string_view message = error.message();
  return message == "bad configuration image" || message == "bad configuration image size" ||
         message.starts_with("configuration offset 0x");
}

// Records the image holds that replay writes (everything but the HSP ones).
std::uint64_t replayed_records(std::span<const std::uint8_t> bytes) {
  std::uint64_t records = 0;
  for (std::size_t at = tav_driver::CONFIG_IMAGE_HEADER_SIZE; at + 8 <= bytes.size(); at += 8) {
    const std::uint32_t offset = *tav_driver::read_u32(bytes, at);
    if (offset != tav_driver::HSP_SYNC_CONTROL_A && offset != tav_driver::HSP_SYNC_CONTROL_B) {
      ++records;
    }
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EmulatedDevice harness;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::uint64_t writes_before = harness.card->trace().total_writes();

  const auto result = harness.device->replay_configuration(bytes);
  if (harness.card->faulted()) std::abort();  // an access outside the window
  if (!result) {
    if (!expected_rejection(result.error())) std::abort();
    return 0;
  }
  const std::uint64_t writes = harness.card->trace().total_writes() - writes_before;
  if (writes != replayed_records(bytes) + 2) std::abort();
  return 0;
}
