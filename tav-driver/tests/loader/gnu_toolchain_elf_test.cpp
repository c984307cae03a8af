// Loader::create over bootloader ELF files built by the system's GNU
// assembler and linker, 32- and 64-bit, so the reader is checked against
// files that nobody here wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulated_card.hpp"
#include "tav_driver/bootloader.hpp"
#include "tav_driver/loader.hpp"

// The process environment, handed to posix_spawnp so the tools are found on the same PATH.
extern char** environ;

namespace tav_driver {
namespace {

namespace fs = std::filesystem;

// Runs `argv` (looked up in PATH) with its output discarded; true when it
// exits with status 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const argv pointers. The strings stay alive through `argv`, and the
  // array ends with the nullptr exec requires.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout goes to /dev/null and stderr is duplicated onto it, so tool output never reaches the
  // test log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure, such as the program not being on PATH, counts the same as a nonzero exit.
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 is success; death by a signal is failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_toolchain() {
  // A static local: as and ld are probed on the first call only, and later calls reuse the answer.
  static const bool present =
      run({"as", "--version", "-o", "/dev/null"}) && run({"ld", "--version"});
  return present;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty vector.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The blob the assembler emits: CODE_BYTES bytes counting up from 1 (mod
// 251, so never zero), then BSS_BYTES of zero-initialised storage.
constexpr std::size_t CODE_BYTES = 1500;
constexpr std::size_t BSS_BYTES = 300;

// The 1500 code bytes rounded up to 2048. The 300 .bss bytes are absent because only file bytes
// are taken.
std::vector<std::uint8_t> expected_image() {
  std::vector<std::uint8_t> image(2048, 0);
  for (std::size_t i = 0; i < CODE_BYTES; ++i) image[i] = static_cast<std::uint8_t>(1 + i % 251);
  return image;
}

class GnuToolchain : public ::testing::TestWithParam<bool /*64-bit*/> {
 protected:
  void SetUp() override {
    if (!have_toolchain()) GTEST_SKIP() << "GNU as/ld not found on PATH";
    // The process id and the class suffix keep concurrent runs and the two instances in separate
    // directories.
    dir_ = fs::temp_directory_path() /
           ("tav-gnu-elf-" + std::to_string(::getpid()) + (GetParam() ? "-64" : "-32"));
    fs::create_directories(dir_);
    std::ofstream source(dir_ / "blob.s");
    // The 1500 code bytes go in .text at _start, followed by a .bss of BSS_BYTES.
    source << "  .section .text\n  .globl _start\n_start:\n";
    for (std::size_t i = 0; i < CODE_BYTES; ++i) source << "  .byte " << 1 + i % 251 << "\n";
    source << "  .section .bss\n  .skip " << BSS_BYTES << "\n";
    source.close();
    ASSERT_TRUE(run({"as", GetParam() ? "--64" : "--32", "-o", (dir_ / "blob.o").string(),
                     (dir_ / "blob.s").string()}));
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so cleanup never fails a test. dir_ is empty when SetUp skipped before
    // setting it.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // The ld emulation matching the assembler's --64 or --32 output.
  std::string emulation() const { return GetParam() ? "elf_x86_64" : "elf_i386"; }

  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Classes, GnuToolchain, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Elf64" : "Elf32"; });

TEST_P(GnuToolchain, DefaultLinkWithSeparateHeaderAndBssSegments) {
  // The default layout puts the file headers in a PT_LOAD below 0x4C000 and
  // the .bss in a PT_LOAD of its own above it; only the text segment counts.
  const fs::path out = dir_ / "default.elf";
  ASSERT_TRUE(run({"ld", "-m", emulation(), "-Ttext=0x4c000", "-e", "_start", "-o", out.string(),
                   (dir_ / "blob.o").string()}));
  const auto image = bootloader_image(read_file(out));
  ASSERT_TRUE(image) << image.error().debug();
  EXPECT_EQ(*image, expected_image());
}

TEST_P(GnuToolchain, OneSegmentWhoseMemoryExceedsItsFileBytes) {
  const fs::path script = dir_ / "one-segment.ld";
  std::ofstream(script) << "SECTIONS { . = 0x4c000; .text : { *(.text) } .bss : { *(.bss) } }\n";
  const fs::path out = dir_ / "one-segment.elf";
  // The script places .text and .bss together at 0x4c000, and -z noseparate-code keeps them in one
  // PT_LOAD. That segment's memory covers the .bss past its file bytes, yet the loader takes only
  // the 1500 file bytes.
  ASSERT_TRUE(run({"ld", "-m", emulation(), "-T", script.string(), "-z", "noseparate-code", "-e",
                   "_start", "-o", out.string(), (dir_ / "blob.o").string()}));
  const std::vector<std::uint8_t> elf = read_file(out);
  testing::LoaderCard card;
  const auto loader = Loader::create(card.dev(), elf);
  ASSERT_TRUE(loader) << loader.error().debug();
  EXPECT_EQ(std::vector<std::uint8_t>(loader->bootloader().begin(), loader->bootloader().end()),
            expected_image());
}

TEST_P(GnuToolchain, LinkedElsewhereThereIsNoBootloader) {
  const fs::path out = dir_ / "elsewhere.elf";
  // With .text at 0x10000, no segment sits at the bootloader address.
  ASSERT_TRUE(run({"ld", "-m", emulation(), "-Ttext=0x10000", "-e", "_start", "-o", out.string(),
                   (dir_ / "blob.o").string()}));
  const auto image = bootloader_image(read_file(out));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(), "invalid device data: missing bootloader segment");
}

TEST_P(GnuToolchain, ObjectFilesHaveNoProgramHeaders) {
  // A relocatable object has no program headers, so it is refused as a missing segment rather than
  // as an ELF error.
  const auto image = bootloader_image(read_file(dir_ / "blob.o"));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(), "invalid device data: missing bootloader segment");
}

}  // namespace
}  // namespace tav_driver
