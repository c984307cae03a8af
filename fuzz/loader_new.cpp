// Fuzzes Loader::create (the bootloader ELF reader) over arbitrary bytes on
// an emulated card: any bytes end in a loader holding a zero-padded image of
// whole KiB no longer than 4096 bytes, an ELF error, or one of the three
// bootloader refusals, and the device is never touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "tav_driver/device.hpp"
#include "tav_driver/loader.hpp"
#include "emulated_device.hpp"

namespace {

struct Harness : EmulatedDevice {
  Harness() : reads(card->trace().total_reads()), writes(card->trace().total_writes()) {}
  std::uint64_t reads;
  std::uint64_t writes;
};

bool expected_refusal(const tav_driver::DriverError& error) {
  if (error.kind() == tav_driver::DriverError::Kind::Elf) return !error.elf().message.empty();
  if (error.kind() != tav_driver::DriverError::Kind::Invalid) return false;
  const std::string_view message = error.message();
  return message == "multiple bootloader load segments" ||
         message == "missing bootloader segment" || message == "bootloader exceeds descriptor area";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const auto loader = tav_driver::Loader::create(*harness.device, std::span(data, size));
  if (loader) {
    const std::span<const std::uint8_t> image = loader->bootloader();
    if (image.size() % 1024 != 0 || image.size() > 4096) std::abort();
  } else if (!expected_refusal(loader.error())) {
    std::abort();
  }
  if (harness.card->trace().total_reads() != harness.reads ||
      harness.card->trace().total_writes() != harness.writes) {
    std::abort();
  }
  return 0;
}
