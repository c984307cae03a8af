// What health and validate put on every card: the configuration image and
// the bootloader, read from the user's files or generated in memory, and
// checked once before any card is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "options.hpp"

namespace tavctl {

struct Materials {
  std::vector<std::uint8_t> configuration;
  // The whole ELF file; empty for health, which loads nothing.
  std::vector<std::uint8_t> bootloader;
};

// The files of --configuration and --bootloader, or the generated image and
// bootloader where none is given. An error names the file and what is
// wrong with it; a stop while waiting on a FIFO is ECANCELED's text.
[[nodiscard]] std::expected<Materials, std::string> prepare_materials(const Options& options);

}  // namespace tavctl
