// Test helpers for loading: the complete emulated card (with its loader
// model) and a device opened on it, and bootloader ELF bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tav_driver/device.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/factory.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "../common/opened_card.hpp"

namespace tav_driver::testing {

// A full card on virtual time and a device opened on it.
struct LoaderCard : OpenedCard<> {
  explicit LoaderCard(tav_emulator::Settings settings = {})
      : OpenedCard(tav_emulator::make_card(settings)) {}

  tav_emulator::LoaderModel& model() const {
    return *card->find_peripheral<tav_emulator::LoaderModel>();
  }
};

inline std::vector<std::uint8_t> elf_or_fail(
    const std::expected<std::vector<std::uint8_t>, std::string>& elf) {
  if (!elf) {
    ADD_FAILURE() << "writing the ELF file failed: " << elf.error();
    return {};
  }
  return *elf;
}

// The default bootloader ELF (3000 code bytes at 0x4C000).
inline std::vector<std::uint8_t> default_bootloader_elf() {
  return elf_or_fail(tav_fixtures::bootloader_elf());
}

// The bootloader segment as the Loader must hold it: the code padded with
// zeros to whole KiB.
inline std::vector<std::uint8_t> padded_bootloader(std::size_t code_size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> image = tav_fixtures::bootloader_code(code_size, seed);
  image.resize((code_size + 1023) / 1024 * 1024, 0);
  return image;
}

}  // namespace tav_driver::testing
