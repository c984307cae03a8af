// Extraction of the bootloader segment from its ELF file.
#include <algorithm>
#include <optional>

#include "elf_file.hpp"
#include "tav_driver/bootloader.hpp"

namespace tav_driver {

std::expected<std::vector<std::uint8_t>, DriverError> bootloader_image(
    std::span<const std::uint8_t> bootloader_elf) {
  std::expected<detail::ElfFile, ElfError> elf = detail::ElfFile::parse(bootloader_elf);
  if (!elf) return std::unexpected(elf.error());
  std::expected<std::size_t, ElfError> count = elf->program_header_count();
  if (!count) return std::unexpected(count.error());

  // The segment's bytes stay in the parsed file until the walk is over, so
  // an oversized segment is never copied and a second segment is reported
  // whatever the first one's size.
  std::optional<std::span<const std::uint8_t>> segment;
  for (std::size_t index = 0; index < *count; ++index) {
    std::expected<detail::ProgramHeader, ElfError> header = elf->program_header(index);
    if (!header) return std::unexpected(header.error());
    if (header->type != PT_LOAD) continue;
    if (header->virtual_address != BOOTLOADER_LOAD_ADDRESS) continue;
    if (header->memory_size == 0) continue;
    if (segment) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    std::expected<std::span<const std::uint8_t>, ElfError> contents = elf->contents(*header);
    if (!contents) return std::unexpected(contents.error());
    segment = *contents;
  }
  if (!segment) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  if (segment->size() > DESCRIPTOR_AREA_SIZE) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }

  const std::size_t padded = (segment->size() + BOOTLOADER_PADDING_UNIT - 1) /
                             BOOTLOADER_PADDING_UNIT * BOOTLOADER_PADDING_UNIT;
  std::vector<std::uint8_t> image(padded, 0);
  std::copy(segment->begin(), segment->end(), image.begin());
  return image;
}

}  // namespace tav_driver
