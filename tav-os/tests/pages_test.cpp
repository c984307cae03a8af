// Page sizes and the pre-fault request: whole pages round up exactly, and a
// range asked to be faulted in is resident afterwards, whichever pages it
// starts and ends in. Reserved pages given back read as zero; a range is
// mapped only when every page under it is, wherever in a page it starts.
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

TEST(Pages, DiscardedPagesReadAsZeroAndHoldNothing) {
  const std::size_t page = page_size();
  auto reserved = ReservedPages::reserve(4 * page, ReservedPages::HugePages::Avoided);
  ASSERT_TRUE(reserved.has_value()) << reserved.error();
  std::uint8_t* base = reserved->data();
  base[page] = 7;
  base[2 * page + 5] = 9;
  ASSERT_EQ(discard_pages(base + page, page), 0);
  // Before any read: reading the page maps the shared zero page.
  std::vector<unsigned char> resident(4);
  ASSERT_EQ(::mincore(base, 4 * page, resident.data()), 0);
  EXPECT_EQ(resident[1] & 1, 0);
  EXPECT_EQ(base[page], 0);
  EXPECT_EQ(base[2 * page + 5], 9) << "a page outside the range was given back";
}

TEST(Pages, ARangeIsMappedOnlyWhenEveryPageUnderItIs) {
  const std::size_t page = page_size();
  auto* base = static_cast<std::uint8_t*>(
      ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(::munmap(base + 2 * page, page), 0);
  struct Case {
    std::size_t offset;
    std::size_t size;
    bool mapped;
  };
  const Case cases[] = {
      {0, 2 * page, true},             {page / 2, page, true},  {page + 1, page - 1, true},
      {page + 1, page, false},         {0, 4 * page, false},    {3 * page + 9, 10, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pages_mapped(base + c.offset, c.size), c.mapped) << c.offset << "+" << c.size;
  }
  ::munmap(base, 2 * page);
  ::munmap(base + 3 * page, page);
}

}  // namespace
}  // namespace tav_os
