// ELF images in memory through libelf.
#include "elf_file.hpp"

#include <gelf.h>

#include <cstring>
#include <utility>

namespace tav_driver::detail {
namespace {

// libelf's description of its most recent failure on this thread; its
// messages are static text.
ElfError last_elf_error() {
  const char* message = elf_errmsg(-1);
  return ElfError{message != nullptr ? message : "unknown ELF reader failure"};
}

// libelf refuses every call until the library version has been agreed once
// per process.
bool elf_library_ready() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

}  // namespace

std::expected<ElfFile, ElfError> ElfFile::parse(std::span<const std::uint8_t> image) {
  if (!elf_library_ready()) return std::unexpected(last_elf_error());
  if (image.empty()) return std::unexpected(ElfError{"empty file is not an ELF image"});
  // libelf takes a writable pointer and reads headers in place when their
  // alignment allows, so it gets an aligned private copy rather than the
  // caller's bytes.
  const std::size_t words = (image.size() + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  std::unique_ptr<std::uint64_t[]> storage(new std::uint64_t[words]());
  std::memcpy(storage.get(), image.data(), image.size());

  std::unique_ptr<Elf, ElfEnd> elf(
      elf_memory(reinterpret_cast<char*>(storage.get()), image.size()));
  if (!elf) return std::unexpected(last_elf_error());
  if (elf_kind(elf.get()) != ELF_K_ELF) return std::unexpected(ElfError{"not an ELF file"});
  if (gelf_getclass(elf.get()) == ELFCLASSNONE) return std::unexpected(last_elf_error());
  return ElfFile(std::move(storage), image.size(), std::move(elf));
}

std::span<const std::uint8_t> ElfFile::bytes() const {
  return {reinterpret_cast<const std::uint8_t*>(storage_.get()), size_};
}

std::expected<std::size_t, ElfError> ElfFile::program_header_count() const {
  std::size_t count = 0;
  if (elf_getphdrnum(elf_.get(), &count) != 0) return std::unexpected(last_elf_error());
  return count;
}

std::expected<ProgramHeader, ElfError> ElfFile::program_header(std::size_t index) const {
  if (index > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(ElfError{"program header index out of range"});
  }
  GElf_Phdr phdr;
  if (gelf_getphdr(elf_.get(), static_cast<int>(index), &phdr) == nullptr) {
    return std::unexpected(last_elf_error());
  }
  return ProgramHeader{phdr.p_type, phdr.p_vaddr, phdr.p_memsz, phdr.p_offset, phdr.p_filesz};
}

std::expected<std::span<const std::uint8_t>, ElfError> ElfFile::contents(
    const ProgramHeader& header) const {
  if (header.file_offset > size_ || header.file_size > size_ - header.file_offset) {
    return std::unexpected(ElfError{"program header contents lie outside the file"});
  }
  return bytes().subspan(static_cast<std::size_t>(header.file_offset),
                         static_cast<std::size_t>(header.file_size));
}

}  // namespace tav_driver::detail
