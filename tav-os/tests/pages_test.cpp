// Page sizes and the pre-fault request: whole pages round up exactly, and a
// range asked to be faulted in is resident afterwards, whichever pages it
// starts and ends in.
#include "tav_os/pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace tav_os {
namespace {

TEST(Pages, WholePagesRoundsUpToThePageSize) {
  const std::size_t page = page_size();
  ASSERT_GE(page, 4096u);
  ASSERT_EQ(page & (page - 1), 0u);
  struct Case {
    std::size_t size;
    std::size_t pages;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {page - 1, 1}, {page, 1}, {page + 1, 2}, {5 * page, 5}};
  for (const Case& c : cases) EXPECT_EQ(whole_pages(c.size), c.pages * page) << c.size;
}

TEST(Pages, PopulateWriteFaultsInEveryPageTheRangeTouches) {
  const std::size_t page = page_size();
  const std::size_t length = 8 * page;
  auto* base = static_cast<std::uint8_t*>(
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // From the middle of page 1 to the middle of page 5: pages 1 to 5.
  const int refused = populate_write(base + page + page / 2, 4 * page);
  if (refused == EINVAL) {
    ::munmap(base, length);
    GTEST_SKIP() << "this kernel does not pre-fault by advice";
  }
  ASSERT_EQ(refused, 0);
  std::vector<unsigned char> resident(length / page);
  ASSERT_EQ(::mincore(base, length, resident.data()), 0);
  for (std::size_t i = 0; i < resident.size(); ++i) {
    EXPECT_EQ((resident[i] & 1) != 0, i >= 1 && i <= 5) << "page " << i;
  }
  EXPECT_EQ(populate_write(base, 0), 0);
  ::munmap(base, length);
}

}  // namespace
}  // namespace tav_os
