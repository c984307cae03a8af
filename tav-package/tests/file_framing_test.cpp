// Classifying a file by its framing: a package, a file that is none, and a
// package cut short, told apart from the segment table and the file size
// alone; and the classification never moves the descriptor's offset.
#include "tav_package/file_framing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support.hpp"

namespace tav_package {
namespace {

using Kind = FileFraming::Kind;

std::vector<std::byte> small_package() {
  return tav_fixtures::encode_package(testing::small_application());
}

std::vector<std::byte> text(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

TEST(FileFraming, TellsPackagesFromOtherFilesAndCutOnes) {
  const std::vector<std::byte> package = small_package();
  const std::uint64_t whole = package.size();
  // A segment count of 2 (0x00000001), with one size word: a table of 8
  // bytes that claims more segments' sizes than are there.
  std::vector<std::byte> table_cut = {std::byte{1}, std::byte{0}, std::byte{0},
                                      std::byte{0}, std::byte{4}, std::byte{0}};
  const struct {
    const char* name;
    std::vector<std::byte> bytes;
    Kind kind;
    std::uint64_t declared;
  } cases[] = {
      {"a whole package", package, Kind::Whole, 0},
      {"a package with bytes after it",
       [&] {
         auto b = package;
         b.resize(b.size() + 100, std::byte{0x55});
         return b;
       }(),
       Kind::Whole, 0},
      {"empty", {}, Kind::NotPackage, 0},
      {"three bytes", text("abc"), Kind::NotPackage, 0},
      {"text", text("Cap'n Proto? No, a shopping list.\n"), Kind::NotPackage, 0},
      {"zero segments", text("\xff\xff\xff\xff\0\0\0\0"), Kind::NotPackage, 0},
      {"a package cut in half",
       std::vector<std::byte>(package.begin(), package.begin() + package.size() / 2),
       Kind::Truncated, whole},
      {"a package one byte short", std::vector<std::byte>(package.begin(), package.end() - 1),
       Kind::Truncated, whole},
      {"a segment table cut short", table_cut, Kind::Truncated, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileFraming framing = classify_framing(c.bytes, c.bytes.size());
    EXPECT_EQ(framing.kind, c.kind);
    EXPECT_EQ(framing.present_bytes, c.bytes.size());
    EXPECT_EQ(framing.declared_bytes, c.declared);
  }
}

TEST(FileFraming, SummarySaysWhatTheFileIsFirst) {
  const std::vector<std::byte> package = small_package();
  const std::vector<std::byte> half(package.begin(), package.begin() + 24);
  EXPECT_EQ(classify_framing(half, half.size()).summary(),
            "truncated: 24 of " + std::to_string(package.size()) + " bytes");
  EXPECT_EQ(classify_framing(text("junk"), 4).summary(), "not a TAV package");
  // Cut inside the segment table: only the table's size is known.
  const std::vector<std::byte> in_table = {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0},
                                           std::byte{4}};
  EXPECT_EQ(classify_framing(in_table, in_table.size()).summary(),
            "truncated: 5 of at least 16 bytes");
  EXPECT_EQ(classify_framing(package, package.size()).summary(), "");
}

TEST(FileFraming, FileIsClassifiedWithoutMovingItsOffsetAndStillReads) {
  const std::vector<std::byte> package = small_package();
  char name[] = "/tmp/file_framing_XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, package.data(), package.size() - 8),
            static_cast<ssize_t>(package.size() - 8));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  const FileFraming framing = classify_file_framing(fd);
  EXPECT_EQ(framing.kind, Kind::Truncated);
  EXPECT_EQ(framing.present_bytes, package.size() - 8);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  // The reader's own error is unchanged by the classification.
  const auto app = Application::read(fd);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().kind(), PackageError::Kind::Capnp);
}

TEST(FileFraming, PipesAndDirectoriesHaveNothingToSay) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "junk", 4), 4);
  EXPECT_EQ(classify_file_framing(pipe_fds[0]).kind, Kind::Whole);
  char buffer[4];
  // Nothing was consumed from the pipe.
  EXPECT_EQ(::read(pipe_fds[0], buffer, 4), 4);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(classify_file_framing(dir).kind, Kind::Whole);
  ::close(dir);
}

}  // namespace
}  // namespace tav_package
