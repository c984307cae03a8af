/*
 * Checks that UniqueFd closes its descriptor on destruction and on reset, is empty after being
 * moved from or released, and that release leaves the descriptor open.
 */
#include "tav_os/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndResetButNotAfterRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { tav_os::UniqueFd owned(raw); }
  EXPECT_FALSE(is_open(raw));

  tav_os::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get();
  a.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_NE(first, a.get());
  EXPECT_FALSE(is_open(first));

  tav_os::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  const int kept = b.release();
  EXPECT_FALSE(b);
  EXPECT_TRUE(is_open(kept));
  // Takes the released descriptor back so it is closed when the test ends.
  tav_os::UniqueFd closer(kept);
}

}  // namespace
