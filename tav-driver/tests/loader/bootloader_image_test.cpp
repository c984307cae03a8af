// Loader::create over bootloader ELF files written with libelf: segment
// selection, padding, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulated_card.hpp"
#include "tav_driver/bootloader.hpp"
#include "tav_driver/loader.hpp"

namespace tav_driver {
namespace {

using tav_fixtures::ElfByteOrder;
using tav_fixtures::ElfClass;
using tav_fixtures::ElfLayout;
using tav_fixtures::ElfSegment;
using testing::elf_or_fail;
using testing::LoaderCard;

// ELF program header type values: 1 is PT_LOAD and 4 is PT_NOTE.
constexpr std::uint32_t PT_LOAD_TYPE = 1;
constexpr std::uint32_t PT_NOTE_TYPE = 4;

// Builds a segment at `address` whose file bytes are `contents`. When `memory_size` is given, the
// memory size is set apart from the file size, as the cases with 0, 16, 64, 512 and 3500 do. Type
// and file offset keep ElfSegment's defaults unless a test changes them afterwards.
ElfSegment segment(std::uint64_t address, std::vector<std::uint8_t> contents,
                   std::optional<std::uint64_t> memory_size = std::nullopt) {
  ElfSegment s;
  s.virtual_address = address;
  s.contents = std::move(contents);
  s.memory_size = memory_size;
  return s;
}

// Code bytes from the fixture generator. Tests pass their own seed for decoy segments, and the
// default of 7 is used where only the size matters.
std::vector<std::uint8_t> code(std::size_t size, std::uint32_t seed = 7) {
  return tav_fixtures::bootloader_code(size, seed);
}

// Serialises the layout through elf_or_fail. If writing fails, the test records a failure and gets
// an empty buffer, so the reader then refuses empty input instead of the test crashing.
std::vector<std::uint8_t> write(const ElfLayout& layout) {
  return elf_or_fail(tav_fixtures::write_elf(layout));
}

// Reduces a result to one comparable string. A success becomes "<success>". An Invalid error
// becomes its bare message, without the "invalid device data: " prefix that display adds. Any
// other kind becomes its debug form, so an ELF error can never equal an expected refusal message.
std::string invalid_text(const std::expected<std::vector<std::uint8_t>, DriverError>& result) {
  if (result) return "<success>";
  return result.error().kind() == DriverError::Kind::Invalid ? result.error().message()
                                                             : result.error().debug();
}

// One combination of ELF class and byte order; EveryFormat runs each parameterised test once for
// each of the four listed below.
struct Format {
  ElfClass elf_class;
  ElfByteOrder byte_order;
};

class EveryFormat : public ::testing::TestWithParam<Format> {
 protected:
  // Builds a layout in the current parameter's class and byte order; every other ElfLayout field
  // keeps its default.
  ElfLayout layout(std::vector<ElfSegment> segments) const {
    return ElfLayout{.elf_class = GetParam().elf_class,
                     .byte_order = GetParam().byte_order,
                     .segments = std::move(segments)};
  }
};

INSTANTIATE_TEST_SUITE_P(ClassesAndByteOrders, EveryFormat,
                         ::testing::Values(Format{ElfClass::Elf32, ElfByteOrder::Little},
                                           Format{ElfClass::Elf32, ElfByteOrder::Big},
                                           Format{ElfClass::Elf64, ElfByteOrder::Little},
                                           Format{ElfClass::Elf64, ElfByteOrder::Big}),
                         [](const auto& info) {
                           // Gives the instances names such as Elf32Big, so a failure shows which
                           // format broke.
                           return std::string(info.param.elf_class == ElfClass::Elf32 ? "Elf32"
                                                                                      : "Elf64") +
                                  (info.param.byte_order == ElfByteOrder::Little ? "Little"
                                                                                 : "Big");
                         });

// The image is the segment's file bytes rounded up to the next multiple of 1024 with zeros. For
// example, 1025 bytes become 2048, while 1024 stays 1024.
TEST_P(EveryFormat, SegmentFileBytesArePaddedToWholeKiB) {
  struct Case {
    std::size_t file_size;
    std::size_t padded;
  };
  // The cases sit on each side of every KiB boundary. 4096 is the largest accepted size; 4097 is
  // refused in SegmentSelection.
  for (const Case c :
       {Case{1, 1024}, Case{1000, 1024}, Case{1024, 1024}, Case{1025, 2048}, Case{1500, 2048},
        Case{2048, 2048}, Case{3000, 3072}, Case{4095, 4096}, Case{4096, 4096}}) {
    SCOPED_TRACE(c.file_size);
    const std::vector<std::uint8_t> bytes = code(c.file_size);
    const auto image = bootloader_image(write(layout({segment(0x4C000, bytes)})));
    ASSERT_TRUE(image) << image.error().debug();
    ASSERT_EQ(image->size(), c.padded);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image->begin()));
    EXPECT_TRUE(std::all_of(image->begin() + static_cast<std::ptrdiff_t>(c.file_size), image->end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_P(EveryFormat, OnlyFileBytesAreTakenNotTheMemoryImage) {
  // 1500 file bytes in a segment of 3500 bytes of memory: the image is the
  // file bytes padded to 2048, not the 3500-byte memory image.
  const std::vector<std::uint8_t> bytes = code(1500);
  const auto image = bootloader_image(write(layout({segment(0x4C000, bytes, 3500)})));
  ASSERT_TRUE(image) << image.error().debug();
  EXPECT_EQ(image->size(), 2048u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image->begin()));
  // 2048 − 1500 = 548 bytes after the file bytes, and all of them are zero padding.
  EXPECT_EQ(std::count(image->begin() + 1500, image->end(), 0), 548);
}

TEST_P(EveryFormat, SegmentSelection) {
  struct Case {
    const char* name;
    std::vector<ElfSegment> segments;
    std::string expected;  // "" for success with `code(100, 1)` as the image
  };
  // Every successful case below must yield exactly these 100 bytes.
  std::vector<std::uint8_t> wanted = code(100, 1);
  // A PT_NOTE at the bootloader address, placed before the wanted PT_LOAD. It must be skipped, not
  // counted as a second bootloader segment.
  ElfSegment note = segment(0x4C000, code(64, 9));
  note.type = PT_NOTE_TYPE;
  // These cases set out the selection rules. Only segments at exactly 0x4C000 count (0x4C010 does
  // not). A segment there with memory size 0 is skipped, but one with memory and no file bytes
  // still counts as a duplicate. A second candidate is refused even when the first would fail
  // alone: the 5000-byte one reports duplicates, not size. An ELF with no program headers has no
  // segment.
  const std::vector<Case> cases = {
      {"other addresses are ignored",
       {segment(0x1000, code(50, 2)), segment(0x4B000, code(5000, 3)), segment(0x4C000, wanted),
        segment(0x4D000, {}, 64), segment(0xE0000, code(10, 4))},
       ""},
      {"zero memory size is ignored", {segment(0x4C000, {}, 0), segment(0x4C000, wanted)}, ""},
      {"headers of other types are ignored", {note, segment(0x4C000, wanted)}, ""},
      {"only a zero memory size segment", {segment(0x4C000, {}, 0)}, "missing bootloader segment"},
      {"no segment at the address", {segment(0x4C010, wanted)}, "missing bootloader segment"},
      {"no program headers", {}, "missing bootloader segment"},
      {"two segments",
       {segment(0x4C000, wanted), segment(0x4C000, code(10, 2))},
       "multiple bootloader load segments"},
      {"two segments, the first too large",
       {segment(0x4C000, code(5000, 2)), segment(0x4C000, wanted)},
       "multiple bootloader load segments"},
      {"two segments, one of them empty in the file",
       {segment(0x4C000, {}, 16), segment(0x4C000, wanted)},
       "multiple bootloader load segments"},
      {"4097 file bytes", {segment(0x4C000, code(4097))}, "bootloader exceeds descriptor area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfLayout l = layout(c.segments);
    const auto image = bootloader_image(write(l));
    if (c.expected.empty()) {
      ASSERT_TRUE(image) << image.error().debug();
      // The wanted 100 bytes padded with zeros to one KiB.
      std::vector<std::uint8_t> padded = wanted;
      padded.resize(1024, 0);
      EXPECT_EQ(*image, padded);
    } else {
      EXPECT_EQ(invalid_text(image), c.expected);
    }
  }
}

// A bootloader segment whose file range runs past the end of the file is an Elf-kind error, not an
// Invalid one. Here that happens through an offset of 0x100000.
TEST_P(EveryFormat, ContentsOutsideTheFileAreAnElfErrorOnlyForTheBootloaderSegment) {
  ElfSegment outside = segment(0x4C000, code(100));
  outside.file_offset = 0x100000;
  const auto refused = bootloader_image(write(layout({outside})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DriverError::Kind::Elf);
  EXPECT_EQ(refused.error().display(), "ELF error: program header contents lie outside the file");

  // A file size of 0xFFFFFFFF with the default offset also runs past the file; only the error kind
  // is checked.
  ElfSegment too_long = segment(0x4C000, code(100));
  too_long.file_size = 0xFFFFFFFF;
  const auto overlong = bootloader_image(write(layout({too_long})));
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().kind(), DriverError::Kind::Elf);

  // A broken header at another address is never read.
  ElfSegment elsewhere = segment(0x8000, code(100));
  elsewhere.file_offset = 0x100000;
  const auto accepted = bootloader_image(write(layout({elsewhere, segment(0x4C000, code(8))})));
  ASSERT_TRUE(accepted) << accepted.error().debug();
  // The 8 code bytes of the real bootloader segment pad to one KiB.
  EXPECT_EQ(accepted->size(), 1024u);
}

// Each input fails before any program header is read: empty, plain text, the magic alone, a valid
// file cut to 40 bytes, and a valid file with a changed magic byte. Every display starts with "ELF
// error: ".
TEST(BootloaderImage, BytesThatAreNotElfAreElfErrors) {
  std::vector<std::uint8_t> valid = testing::default_bootloader_elf();
  std::vector<std::uint8_t> wrong_magic = valid;
  // Byte 1 is the 'E' of the 0x7F 'E' 'L' 'F' magic.
  wrong_magic[1] = 'X';
  const std::string text = "just some text, not an object file";
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"text", std::vector<std::uint8_t>(text.begin(), text.end())},
      {"magic only", {0x7F, 'E', 'L', 'F'}},
      {"header cut short", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 40)},
      {"wrong magic", wrong_magic},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto image = bootloader_image(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), DriverError::Kind::Elf) << image.error().debug();
    EXPECT_TRUE(image.error().display().starts_with("ELF error: ")) << image.error().display();
  }
}

TEST(BootloaderImage, ProgramHeaderTableOutsideTheFileIsAnElfError) {
  std::vector<std::uint8_t> elf = testing::default_bootloader_elf();
  // e_phoff of a little-endian ELF64 file: bytes 32..39.
  for (std::size_t i = 32; i < 40; ++i) elf[i] = 0x7F;
  // Eight 0x7F bytes put the table offset far beyond the end of the file.
  const auto image = bootloader_image(elf);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), DriverError::Kind::Elf) << image.error().debug();
}

// create only parses. The loader keeps the padded segment and refers to the very Device passed in.
// The card's trace stays empty, also after a refused create.
TEST(LoaderCreate, TakesThePaddedSegmentWithoutTouchingTheDevice) {
  LoaderCard card;
  const std::vector<std::uint8_t> elf = testing::default_bootloader_elf();
  const auto loader = Loader::create(card.dev(), elf);
  ASSERT_TRUE(loader) << loader.error().debug();
  EXPECT_EQ(std::vector<std::uint8_t>(loader->bootloader().begin(), loader->bootloader().end()),
            testing::padded_bootloader(3000));
  EXPECT_EQ(&loader->device(), &card.dev());
  EXPECT_TRUE(card.card->trace().entries().empty());

  const auto refused = Loader::create(card.dev(), std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DriverError::Kind::Elf);
  EXPECT_TRUE(card.card->trace().entries().empty());
}

// An ELF whose only segment is at 0x1000. The display text adds the "invalid device data: "
// prefix, while debug shows the kind with the quoted message.
TEST(LoaderCreate, RefusalsDisplayAsInvalidDeviceData) {
  LoaderCard card;
  const auto missing = Loader::create(
      card.dev(),
      elf_or_fail(tav_fixtures::write_elf(ElfLayout{.segments = {segment(0x1000, code(8))}})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid device data: missing bootloader segment");
  EXPECT_EQ(missing.error().debug(), "Invalid(\"missing bootloader segment\")");
}

// A segment at 0x4C000 with 512 bytes of memory and no file bytes gives an empty image, which
// create accepts. install_bootloader then fails with the message initialize_tile_memory gives for
// a zero-byte prefix, before any register access.
TEST(LoaderCreate, AnEmptySegmentIsAcceptedButCannotBeInstalled) {
  LoaderCard card;
  const auto loader = Loader::create(
      card.dev(),
      elf_or_fail(tav_fixtures::write_elf(ElfLayout{.segments = {segment(0x4C000, {}, 512)}})));
  ASSERT_TRUE(loader) << loader.error().debug();
  EXPECT_TRUE(loader->bootloader().empty());
  const auto installed = loader->install_bootloader(64);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().display(),
            "invalid device data: invalid autoloader memory initialization");
  EXPECT_TRUE(card.card->trace().accesses().empty());
}

// The emulated loader model records the 3072-byte padded image as its bootloader and 128
// initialised tiles.
TEST(LoaderCreate, InstallBootloaderHandsThePaddedImageToTheAutoloader) {
  LoaderCard card;
  const auto loader = Loader::create(card.dev(), testing::default_bootloader_elf());
  ASSERT_TRUE(loader) << loader.error().debug();
  const auto installed = loader->install_bootloader(128);
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_EQ(card.model().bootloader(), testing::padded_bootloader(3000));
  EXPECT_EQ(card.model().initialized_tiles(), 128u);
}

}  // namespace
}  // namespace tav_driver
