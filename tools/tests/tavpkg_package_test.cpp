// tavpkg check, show and the fixture writers, run as the built tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tav_driver/bootloader.hpp"
#include "tav_fixtures/bootloader_elf.hpp"
#include "tav_fixtures/config_image.hpp"
#include "tavpkg_process.hpp"

namespace {

using tavpkg_testing::Outcome;
using tavpkg_testing::slurp;
using tavpkg_testing::tavpkg;

namespace fs = std::filesystem;

using TavpkgPackage = tavpkg_testing::TavpkgProcess;

// Builds a 64-tile package and checks that check, show --json and plain show agree on it. The
// counts are what make-package writes for 64 tiles with no --seed: 128 segments is 64 tiles times
// the 2 segments that show reports as the per-tile maximum.
TEST_F(TavpkgPackage, MakePackageThenCheckAndShow) {
  const std::string pkg = path("small.tavexe").string();
  Outcome made = run("make-package " + pkg + " --tiles 64");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("64 tiles"), std::string::npos) << made.out;

  Outcome checked = run("check " + pkg);
  EXPECT_EQ(checked.status, 0) << checked.err;
  // The whole check line is compared, so any change to its wording, field order or counts fails
  // here.
  EXPECT_EQ(checked.out, pkg + ": ok: 64 tiles, 128 segments, 3 host calls, compiler tavc 2.1.0\n");

  Outcome shown = run("show " + pkg + " --json");
  ASSERT_EQ(shown.status, 0) << shown.err;
  // parse throws on output that is not JSON, which fails the test with an exception instead of a
  // message.
  const auto j = nlohmann::json::parse(shown.out);
  EXPECT_EQ(j["tiles"], 64);
  EXPECT_EQ(j["compiler_version"], "tavc 2.1.0");
  EXPECT_EQ(j["segments_per_tile"]["max"], 2);
  ASSERT_EQ(j["host_exchange"]["calls"].size(), 3u);
  EXPECT_EQ(j["host_exchange"]["calls"][0]["name"], "initialize");
  EXPECT_EQ(j["host_exchange"]["calls"][2]["phases"], 11);
  // attach_order lists host-call indices into the calls array, so 0, 1, 2 means the three calls
  // attach in the order they are listed.
  EXPECT_EQ(j["host_exchange"]["attach_order"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(j["profile_plans"].size(), 8u);
  // JSON keeps the order the tool writes, header first.
  EXPECT_EQ(j.begin().key(), "compiler_version");

  // The plain form is searched line by line, including the two-space indent that puts the stream
  // line under its host call.
  Outcome text = run("show " + pkg);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("tiles: 64\n"), std::string::npos);
  EXPECT_NE(text.out.find("  stream: command 3 phases 11 invocations 4\n"), std::string::npos);
}

// a and b use the same arguments, so their bytes must match; c differs only by --seed 99, so its
// bytes must differ.
TEST_F(TavpkgPackage, MakePackageIsDeterministicPerSeed) {
  ASSERT_EQ(run("make-package " + path("a").string() + " --tiles 8").status, 0);
  ASSERT_EQ(run("make-package " + path("b").string() + " --tiles 8").status, 0);
  ASSERT_EQ(run("make-package " + path("c").string() + " --tiles 8 --seed 99").status, 0);
  EXPECT_EQ(slurp(path("a")), slurp(path("b")));
  EXPECT_NE(slurp(path("a")), slurp(path("c")));
}

// Every command that reads a package reports a file it cannot take in one
// line that names the file and says first what the file is.
TEST_F(TavpkgPackage, BrokenPackagesReportOneLineThatSaysWhatTheFileIs) {
  // One valid package is cut two ways: at 1000 bytes, and at 20 bytes, which is inside its segment
  // table (the message says the table needs at least 32).
  const fs::path pkg = path("p.tavexe");
  ASSERT_EQ(run("make-package " + pkg.string() + " --tiles 64").status, 0);
  // The full size goes into the expected message, e.g. "truncated: 1000 of N bytes".
  const std::uintmax_t whole = fs::file_size(pkg);
  const fs::path cut = path("cut.tavexe");
  fs::copy_file(pkg, cut);
  fs::resize_file(cut, 1000);
  const fs::path cut_in_table = path("table.tavexe");
  fs::copy_file(pkg, cut_in_table);
  fs::resize_file(cut_in_table, 20);
  const fs::path text = path("notes.txt");
  std::ofstream(text) << "not a package at all\n";
  const fs::path folder = path("folder");
  fs::create_directories(folder);

  struct Case {
    fs::path file;
    std::string message;  // after "FILE: "; a prefix when it ends in ": "
  };
  // The plain-text file, the directory and the absent path cover not-a-package and I/O failures
  // next to the two truncations.
  const Case cases[] = {
      {cut, "truncated: 1000 of " + std::to_string(whole) + " bytes: Cap'n Proto error: "},
      {cut_in_table,
       "truncated: 20 of at least 32 bytes: Cap'n Proto error: message ends "
       "inside its segment table"},
      {text,
       "not a TAV package: Cap'n Proto error: message has too many segments: 544501615 (at "
       "most 511)"},
      {folder, "I/O error: Is a directory (os error 21)"},
      {path("absent"), "I/O error: No such file or directory (os error 2)"},
  };
  // Each bad file goes to all three commands that read packages. Each must exit 1, leave stdout
  // empty and write one line that starts "tavpkg COMMAND: FILE: ".
  for (const Case& c : cases) {
    for (const std::string command : {"check", "show", "profile"}) {
      SCOPED_TRACE(command + " " + c.file.string());
      Outcome r = run(command + " " + c.file.string());
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.empty());
      const std::string line = "tavpkg " + command + ": " + c.file.string() + ": " + c.message;
      // A message that ends in ": " is only a prefix, because the Cap'n Proto detail after it is
      // not pinned. Exactly one newline still proves the report is a single line.
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(r.err.starts_with(line)) << r.err;
        EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
      } else {
        EXPECT_EQ(r.err, line + "\n");
      }
    }
  }
}

// A valid package the loader refuses (its tile count is not complete
// batches of 64, at most 2048) is told apart from a loadable one.
TEST_F(TavpkgPackage, CheckTellsAValidPackageTheLoaderRefusesFromALoadableOne) {
  // 4 and 100 are not whole batches of 64, so check exits 3 and make-package warns. 2048 is 32
  // batches, the upper limit, and loads.
  const struct {
    const char* tiles;
    int status;
    bool warned;
  } cases[] = {{"4", 3, true}, {"64", 0, false}, {"100", 3, true}, {"2048", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiles);
    // Every case reuses the same path, and make-package overwrites it.
    const std::string pkg = path("t.tavexe").string();
    Outcome made = run("make-package " + pkg + " --tiles " + c.tiles);
    ASSERT_EQ(made.status, 0) << made.err;
    // make-package still exits 0 for tile counts the loader refuses. Its stderr is empty exactly
    // when there is no warning.
    EXPECT_EQ(made.err.empty(), !c.warned) << made.err;
    if (c.warned) {
      EXPECT_EQ(made.err, std::string("tavpkg make-package: warning: ") + c.tiles +
                              " tiles will not load: the loader takes complete batches of 64 "
                              "tiles, at most 2048\n");
    }
    Outcome checked = run("check " + pkg);
    EXPECT_EQ(checked.status, c.status) << checked.err;
    // Status 0 gives the ok line on stdout and nothing on stderr. Status 3 gives no stdout and a
    // refusal that names the tile count. The text after "tiles, " is not checked.
    if (c.status == 0) {
      EXPECT_TRUE(checked.out.starts_with(pkg + ": ok: " + c.tiles + " tiles")) << checked.out;
      EXPECT_EQ(checked.err, "");
    } else {
      EXPECT_EQ(checked.out, "");
      EXPECT_TRUE(checked.err.starts_with("tavpkg check: " + pkg +
                                          ": valid, but the loader refuses it: it takes complete "
                                          "batches of 64 tiles, at most 2048; this package has " +
                                          c.tiles + " tiles, "))
          << checked.err;
    }
  }
}

TEST_F(TavpkgPackage, VersionIsTheProjects) {
  Outcome r = run("--version");
  EXPECT_EQ(r.status, 0);
  // TAV_VERSION is joined to the literals at compile time, so the test and the tool must be built
  // with the same value.
  EXPECT_EQ(r.out, "tavpkg " TAV_VERSION "\n");
}

TEST_F(TavpkgPackage, UsageErrorsExitTwoAndHelpExitsZero) {
  // The cases are: a missing operand, an extra operand, an unknown flag or format, and a missing,
  // zero, non-numeric or too-large value. Each must exit 2 and mention usage.
  for (const char* args :
       {"check", "check a b", "show", "show a --yaml", "make-package", "make-package out --tiles",
        "make-package out --tiles 0", "make-package out --tiles x", "make-package out --bogus 1",
        "make-package out --code-bytes 9999999"}) {
    SCOPED_TRACE(args);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  // The bare "out" is relative to the test's working directory, not the scratch directory. No
  // rejected command may have created it.
  EXPECT_FALSE(fs::exists("out"));
  // --help after each command is not an error: it exits 0 and prints that command's usage on
  // stdout.
  for (const char* command : {"check", "show", "make-package"}) {
    Outcome help = run(std::string(command) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("usage: tavpkg ") + command), std::string::npos);
  }
}

TEST_F(TavpkgPackage, MakeConfigWritesTheDefaultImage) {
  const fs::path out = path("r340-init.tavcfg");
  Outcome made = run("make-config " + out.string());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bytes = slurp(out);
  // The bytes are turned into a vector so they compare directly with the fixture image.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), tav_fixtures::r340_init_image());
  EXPECT_EQ(run("make-config").status, 2);
}

// Each written ELF is read back through the driver's bootloader_image. Each case's options mirror
// its flags, so the expected code comes from the same fixture generator.
TEST_F(TavpkgPackage, MakeBootloaderWritesAnElfTheLoaderAccepts) {
  struct Case {
    const char* args;
    tav_fixtures::BootloaderElfOptions options;
  };
  tav_fixtures::BootloaderElfOptions small_big_endian;
  small_big_endian.code_size = 100;
  small_big_endian.elf_class = tav_fixtures::ElfClass::Elf32;
  small_big_endian.byte_order = tav_fixtures::ElfByteOrder::Big;
  for (const Case& c :
       {Case{"", {}}, Case{"--code-size 100 --class 32 --big-endian", small_big_endian}}) {
    const fs::path out = path("bootloader.elf");
    Outcome made = run("make-bootloader " + out.string() + " " + c.args);
    ASSERT_EQ(made.status, 0) << c.args << made.err;
    const std::string file = slurp(out);
    auto image = tav_driver::bootloader_image(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    // The message is streamed only when the assertion fails, so error() is read only when there is
    // no value.
    ASSERT_TRUE(image.has_value()) << c.args << ": " << image.error().display();
    // The file bytes of the segment, padded with zeros to whole KiB.
    std::vector<std::uint8_t> expected =
        tav_fixtures::bootloader_code(c.options.code_size, c.options.seed);
    // The size is rounded up to a multiple of 1024: 100 code bytes give (100 + 1023) / 1024 * 1024
    // = 1024, which is 924 bytes of zero padding.
    expected.resize((expected.size() + 1023) / 1024 * 1024, 0);
    EXPECT_EQ(*image, expected) << c.args;
  }
  // Only 32 and 64 are classes the tests use. 16 is a usage error.
  EXPECT_EQ(run("make-bootloader " + path("x").string() + " --class 16").status, 2);
}

}  // namespace
