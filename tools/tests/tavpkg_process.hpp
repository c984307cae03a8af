// Runs the built tavpkg as a separate process from a test, in a scratch
// directory of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavpkg_testing {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The tool is built next to the test program.
inline fs::path tavpkg() { return fs::read_symlink("/proc/self/exe").parent_path() / "tavpkg"; }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TavpkgProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(tavpkg())) << "build the tavpkg target first: " << tavpkg();
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    dir_ = fs::temp_directory_path() / (test + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs tavpkg with `args`; `stdout_to` replaces the captured standard output.
  Outcome run(const std::string& args, const std::string& stdout_to = "") {
    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    const std::string command = tavpkg().string() + " " + args + " >" +
                                (stdout_to.empty() ? out.string() : stdout_to) + " 2>" +
                                err.string();
    fs::remove(out);
    const int raw = std::system(command.c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  }
  fs::path path(const char* name) const { return dir_ / name; }

  fs::path dir_;
};

}  // namespace tavpkg_testing
