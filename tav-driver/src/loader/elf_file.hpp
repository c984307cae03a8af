// A read-only view of an ELF image held in memory, over libelf: the program
// headers in table order and the file bytes a header names.
#pragma once

#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "tav_driver/driver_error.hpp"

namespace tav_driver::detail {

// The fields of one program header that the loader looks at, in host order
// whatever the file's class and byte order.
struct ProgramHeader {
  std::uint32_t type = 0;
  std::uint64_t virtual_address = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;
};

class ElfFile {
 public:
  // Parses a complete ELF image (32- or 64-bit, either byte order). The
  // bytes are copied, so `image` is borrowed for the call only.
  [[nodiscard]] static std::expected<ElfFile, ElfError> parse(std::span<const std::uint8_t> image);

  [[nodiscard]] std::expected<std::size_t, ElfError> program_header_count() const;
  [[nodiscard]] std::expected<ProgramHeader, ElfError> program_header(std::size_t index) const;
  // The header's file bytes (file_size bytes from file_offset); an error when
  // that range is not inside the image. Valid while this ElfFile lives.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, ElfError> contents(
      const ProgramHeader& header) const;

 private:
  struct ElfEnd {
    void operator()(Elf* elf) const noexcept { elf_end(elf); }
  };

  ElfFile(std::unique_ptr<std::uint64_t[]> storage, std::size_t size,
          std::unique_ptr<Elf, ElfEnd> elf)
      : storage_(std::move(storage)), size_(size), elf_(std::move(elf)) {}

  std::span<const std::uint8_t> bytes() const;

  // Declared before the handle: the handle refers to this memory and must
  // go first (members are destroyed in reverse order).
  std::unique_ptr<std::uint64_t[]> storage_;
  std::size_t size_;
  std::unique_ptr<Elf, ElfEnd> elf_;
};

}  // namespace tav_driver::detail
