// tavpkg check, show and the fixture writers, run as the built tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(TavpkgPackage, MakePackageThenCheckAndShow) {
  const std::string pkg = path("small.tavexe").string();
  Outcome made = run("make-package " + pkg + " --tiles 64");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("64 tiles"), std::string::npos) << made.out;

  Outcome checked = run("check " + pkg);
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, pkg + ": ok: 64 tiles, 128 segments, 3 host calls, compiler tavc 2.1.0\n");

  Outcome shown = run("show " + pkg + " --json");
  ASSERT_EQ(shown.status, 0) << shown.err;
  const auto j = nlohmann::json::parse(shown.out);
  EXPECT_EQ(j["tiles"], 64);
  EXPECT_EQ(j["compiler_version"], "tavc 2.1.0");
  EXPECT_EQ(j["segments_per_tile"]["max"], 2);
  ASSERT_EQ(j["host_exchange"]["calls"].size(), 3u);
  EXPECT_EQ(j["host_exchange"]["calls"][0]["name"], "initialize");
  EXPECT_EQ(j["host_exchange"]["calls"][2]["phases"], 11);
  EXPECT_EQ(j["host_exchange"]["attach_order"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(j["profile_plans"].size(), 8u);
  // JSON keeps the order the tool writes, header first.
  EXPECT_EQ(j.begin().key(), "compiler_version");

  Outcome text = run("show " + pkg);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("tiles: 64\n"), std::string::npos);
  EXPECT_NE(text.out.find("  stream: command 3 phases 11 invocations 4\n"), std::string::npos);
}

TEST_F(TavpkgPackage, MakePackageIsDeterministicPerSeed) {
  ASSERT_EQ(run("make-package " + path("a").string() + " --tiles 8").status, 0);
  ASSERT_EQ(run("make-package " + path("b").string() + " --tiles 8").status, 0);
  ASSERT_EQ(run("make-package " + path("c").string() + " --tiles 8 --seed 99").status, 0);
  EXPECT_EQ(slurp(path("a")), slurp(path("b")));
  EXPECT_NE(slurp(path("a")), slurp(path("c")));
}

TEST_F(TavpkgPackage, BrokenPackagesReportDisplayAndDebugForms) {
  const fs::path pkg = path("p.tavexe");
  ASSERT_EQ(run("make-package " + pkg.string() + " --tiles 4").status, 0);
  fs::resize_file(pkg, 20);
  Outcome truncated = run("check " + pkg.string());
  EXPECT_EQ(truncated.status, 1);
  EXPECT_TRUE(truncated.out.empty());
  EXPECT_NE(truncated.err.find("Cap'n Proto error: message ends inside segment 0"),
            std::string::npos)
      << truncated.err;
  EXPECT_NE(truncated.err.find("Capnp(\"message ends inside segment 0"), std::string::npos);

  Outcome missing = run("show " + path("absent").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("I/O error: No such file or directory (os error 2)"),
            std::string::npos);
  EXPECT_NE(missing.err.find("Io(Os { code: 2, kind: NotFound"), std::string::npos);
}

TEST_F(TavpkgPackage, UsageErrorsExitTwoAndHelpExitsZero) {
  for (const char* args :
       {"check", "check a b", "show", "show a --yaml", "make-package", "make-package out --tiles",
        "make-package out --tiles 0", "make-package out --tiles x", "make-package out --bogus 1",
        "make-package out --code-bytes 9999999"}) {
    SCOPED_TRACE(args);
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists("out"));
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
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), tav_fixtures::r340_init_image());
  EXPECT_EQ(run("make-config").status, 2);
}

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
    ASSERT_TRUE(image.has_value()) << c.args << ": " << image.error().display();
    // The file bytes of the segment, padded with zeros to whole KiB.
    std::vector<std::uint8_t> expected =
        tav_fixtures::bootloader_code(c.options.code_size, c.options.seed);
    expected.resize((expected.size() + 1023) / 1024 * 1024, 0);
    EXPECT_EQ(*image, expected) << c.args;
  }
  EXPECT_EQ(run("make-bootloader " + path("x").string() + " --class 16").status, 2);
}

}  // namespace
