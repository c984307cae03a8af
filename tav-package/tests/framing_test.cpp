// Framing of the package file: segment table, truncation, limits, far
// pointers and trailing bytes; and read(fd) owning its descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support.hpp"
#include "tav_testing/memory_probe.hpp"

namespace tav_package {
namespace {

using testing::read_bytes;
using testing::small_application;

std::vector<std::byte> small_package() { return tav_fixtures::encode_package(small_application()); }

// ASSERT_FALSE inside this helper returns only from the helper, so the calling test goes on; the
// error's debug form is printed when the kind differs.
void expect_capnp_error(const std::expected<Application, PackageError>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PackageError::Kind::Capnp) << r.error().debug();
}

TEST(Framing, SmallPackageRoundTrips) {
  auto app = read_bytes(small_package());
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
}

TEST(Framing, TruncationAtEveryBoundaryIsACapnpError) {
  const std::vector<std::byte> bytes = small_package();
  // Empty, inside the count word, inside the table, right after the table,
  // inside the segment, one byte short of the end.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{8},
        std::size_t{9}, std::size_t{16}, bytes.size() / 2, bytes.size() - 8, bytes.size() - 1}) {
    SCOPED_TRACE(size);
    // first(size) views a prefix of the encoded bytes without copying; every prefix must be
    // reported as a Cap'n Proto error rather than any other kind.
    expect_capnp_error(read_bytes(std::span(bytes).first(size)));
  }
}

TEST(Framing, MultiSegmentMessageReadsLikeSingleSegment) {
  tav_fixtures::WriteOptions options;
  options.multi_segment = true;
  // Eight-word segments force the encoder to spread even the small fixture over several segments,
  // which the assert below checks.
  options.segment_words = 8;
  const std::vector<std::byte> bytes = tav_fixtures::encode_package(small_application(), options);
  // The count word is little-endian and stores the segment count minus one, so its low byte gives
  // the count while the writer makes fewer than 256 segments.
  const std::uint32_t segments = static_cast<std::uint32_t>(bytes[0]) + 1;
  ASSERT_GT(segments, 5u) << "the writer must really spread the message";
  auto app = read_bytes(bytes);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
}

TEST(Framing, TrailingBytesAreIgnored) {
  std::vector<std::byte> bytes = small_package();
  // Thirteen bytes, not a whole word, follow the message; the reader stops at the end the segment
  // table declares.
  bytes.insert(bytes.end(), 13, std::byte{0x5a});
  auto app = read_bytes(bytes);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
}

// A message of `count` segments: the first holds the small package's only
// segment, the others are empty.
std::vector<std::byte> with_segment_count(std::uint32_t count) {
  const std::vector<std::byte> single = small_package();
  // The single-segment fixture has an 8-byte table (count word plus one size word), so the rest of
  // the file divided by 8 is its segment's size in words.
  const std::uint32_t words = static_cast<std::uint32_t>((single.size() - 8) / 8);
  // Table entries are 32-bit and packed two per word: count 511 needs 1 + 511 = 512 entries, 256
  // words, which (511 / 2) + 1 gives; count 512 needs 513 entries, padded to 257 words.
  std::vector<std::uint64_t> table((count / 2) + 1, 0);
  auto put = [&](std::size_t index, std::uint32_t v) {
    // Even indices fill the low half of a word and odd ones the high half, matching the
    // little-endian layout of consecutive 32-bit entries.
    table[index / 2] |= std::uint64_t{v} << (32 * (index % 2));
  };
  // Entry 0 is the count minus one and entry 1 the first segment's size; all later sizes stay
  // zero, so the extra segments are empty and take no bytes after the table.
  put(0, count - 1);
  put(1, words);
  std::vector<std::byte> out = testing::words_to_bytes(table);
  out.insert(out.end(), single.begin() + 8, single.end());
  return out;
}

TEST(Framing, SegmentCountLimits) {
  auto ok = read_bytes(with_segment_count(511));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(*ok, small_application());
  // 511 segments are accepted and 512 are not, so the reader's limit on the segment count lies
  // exactly between them.
  expect_capnp_error(read_bytes(with_segment_count(512)));
  // A count word of 0xffffffff means zero segments.
  std::vector<std::byte> zero = small_package();
  // Adding one to 0xffffffff wraps a 32-bit count to zero.
  for (int i = 0; i < 4; ++i) zero[i] = std::byte{0xff};
  expect_capnp_error(read_bytes(zero));
}

TEST(Framing, HugeClaimedSegmentsFailFastWithoutAllocating) {
  // Two segments of 0xffffffff words each, then 16 bytes.
  std::vector<std::uint64_t> words = {0xffffffff00000001ULL, 0x00000000ffffffffULL, 0, 0};
  // Word 0 holds count-minus-one 1 and segment 0's size in its high half; word 1 holds segment 1's
  // size in its low half; the two zero words are all the data present.
  const std::vector<std::byte> bytes = testing::words_to_bytes(words);
  testing::AlignedBytes aligned(bytes);
  tav_testing::MemoryProbe probe;
  auto r = Application::read(aligned.span());
  // The peak is taken straight after the read so the assertions that follow are not measured.
  const std::size_t peak = probe.peak();
  expect_capnp_error(r);
  EXPECT_LT(peak, 4096u) << "the reader allocated for sizes the file does not hold";
}

TEST(Framing, ReadFromDescriptorTakesOwnershipOnEveryPath) {
  char path[] = "/tmp/tav_package_test_XXXXXX";
  const int writer = ::mkstemp(path);
  ASSERT_GE(writer, 0);
  const std::vector<std::byte> bytes = small_package();
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);

  const int good = ::open(path, O_RDONLY);
  ASSERT_GE(good, 0);
  auto app = Application::read(good);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
  // A closed descriptor makes fcntl fail with EBADF, which shows read(fd) closed it after a
  // successful read.
  EXPECT_EQ(::fcntl(good, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // Ten bytes keep the segment table and two bytes of the segment, so the second read fails inside
  // the segment and must still close its descriptor.
  ASSERT_EQ(::truncate(path, 10), 0);
  const int bad = ::open(path, O_RDONLY);
  ASSERT_GE(bad, 0);
  expect_capnp_error(Application::read(bad));
  EXPECT_EQ(::fcntl(bad, F_GETFD), -1);
  ::unlink(path);
}

TEST(Framing, ReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::vector<std::byte> bytes = small_package();
  // The whole package goes in one write before anything reads, so it must fit in the pipe's buffer
  // or the write would block.
  ASSERT_LT(bytes.size(), 4096u);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  auto app = Application::read(fds[0]);
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
}

TEST(Framing, UnalignedInputReadsTheSame) {
  const std::vector<std::byte> bytes = small_package();
  // Starting the view one byte into the vector gives the reader input that is not on a word
  // boundary.
  std::vector<std::byte> shifted(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
  auto app = Application::read(std::span<const std::byte>(shifted).subspan(1));
  ASSERT_TRUE(app.has_value()) << app.error().debug();
  EXPECT_EQ(*app, small_application());
}

}  // namespace
}  // namespace tav_package
