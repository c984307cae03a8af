// Reading or generating the configuration image and the bootloader.
#include "materials.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tav_driver/bootloader.hpp"
#include "tav_driver/configuration_image.hpp"
#include "tav_driver/file_bounds.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tav_os/bounded_read.hpp"
#include "tav_tools/signal_stop.hpp"

namespace tavctl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads at most `limit` bytes through tav_os::read_file, which is given the tool's stop token. A
// non-zero limit in the error means the file is larger than the role allows, and the message says
// so. Any other failure is shown as the read error's own text with the role in front.
[[nodiscard]] std::expected<Bytes, std::string> read_input(std::string_view role,
                                                           const std::string& path,
                                                           std::uint64_t limit) {
  auto bytes = tav_os::read_file(path, limit, tav_tools::stop_token());
  if (!bytes) {
    if (bytes.error().limit != 0) {
      return std::unexpected(fmt::format("{} {}: more than {} bytes, the most a {} can hold", role,
                                         path, bytes.error().limit, role));
    }
    return std::unexpected(fmt::format("{} {}", role, bytes.error().display()));
  }
  return std::move(*bytes);
}

// What would make every card refuse the image, said once instead of per card.
std::optional<std::string> configuration_problem(std::span<const std::uint8_t> image) {
  // The size test runs before the magic comparison and the read of the count, so neither of them
  // reads past the end of a short file.
  if (image.size() < tav_driver::CONFIG_IMAGE_HEADER_SIZE ||
      !std::equal(tav_driver::CONFIG_IMAGE_MAGIC.begin(), tav_driver::CONFIG_IMAGE_MAGIC.end(),
                  image.begin())) {
    return "not a configuration image (no TAVCFG1 header)";
  }
  const auto count = tav_driver::read_u32(image, tav_driver::CONFIG_IMAGE_MAGIC.size());
  // The sum is done in 64 bits, so a record count near 2^32 cannot wrap. The file must then be
  // exactly header plus count records: with 3 records it is HEADER_SIZE + 3 * RECORD_SIZE bytes,
  // and any trailing or missing byte fails.
  const std::uint64_t expected = tav_driver::CONFIG_IMAGE_HEADER_SIZE +
                                 tav_driver::CONFIG_IMAGE_RECORD_SIZE * std::uint64_t{*count};
  if (image.size() != expected) {
    return fmt::format("{} bytes, but its {} records take {}", image.size(), *count, expected);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Materials, std::string> prepare_materials(const Options& options) {
  Materials materials;
  // A configuration image is always prepared, for every command. A file given by the user is
  // checked once here.
  if (options.configuration) {
    auto image = read_input("configuration image", *options.configuration,
                            tav_driver::CONFIGURATION_IMAGE_MAX_BYTES);
    if (!image) return std::unexpected(std::move(image.error()));
    if (auto problem = configuration_problem(*image)) {
      return std::unexpected(
          fmt::format("configuration image {}: {}", *options.configuration, *problem));
    }
    materials.configuration = std::move(*image);
  } else {
    // The generated image does not go through configuration_problem.
    materials.configuration = tav_fixtures::r340_init_image();
  }
  // Every command except validate returns here, with `bootloader` left empty.
  if (options.command != Command::Validate) return materials;

  if (options.bootloader) {
    auto elf = read_input("bootloader", *options.bootloader, tav_driver::BOOTLOADER_FILE_MAX_BYTES);
    if (!elf) return std::unexpected(std::move(elf.error()));
    // bootloader_image is called only to refuse a bad ELF. Its result is dropped, and the whole
    // file is what is kept.
    if (auto image = tav_driver::bootloader_image(*elf); !image) {
      return std::unexpected(
          fmt::format("bootloader {}: {}", *options.bootloader, image.error().display()));
    }
    materials.bootloader = std::move(*elf);
  } else {
    auto elf = tav_fixtures::bootloader_elf();
    // Building the generated bootloader can fail too. Its error is reported with a prefix rather
    // than as a file's problem.
    if (!elf) return std::unexpected(fmt::format("the generated bootloader: {}", elf.error()));
    materials.bootloader = std::move(*elf);
  }
  return materials;
}

}  // namespace tavctl
