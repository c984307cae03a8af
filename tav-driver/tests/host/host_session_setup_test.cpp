// Creating a host session: the page layout, the arena, and the checks that
// refuse a host exchange before anything reaches the card.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host_card.hpp"
#include "tav_driver/host_session.hpp"

namespace tav_driver::testing {
namespace {

using tav_package::HostExchange;
using tav_package::HostPage;

// The trailing underscore keeps this name apart from the SIZE_MAX macro of the C headers.
constexpr std::size_t SIZE_MAX_ = std::numeric_limits<std::size_t>::max();

// Each page starts at the previous page's end rounded up to the page size. For example, 100 rounds
// to 4096, and 4096 + 5000 = 9096 rounds to 12288. storage_size is the last page's end, and a
// repeated index keeps its later entry while the earlier space stays reserved.
TEST(HostPageLayout, PlacesPagesAtAlignedOffsetsInStoredOrder) {
  struct Case {
    const char* what;
    std::vector<HostPage> pages;
    long page_size;
    HostPageTable table;
    std::size_t storage_size;
  };
  const std::vector<Case> cases{
      {"spread over the arena",
       {{3, 100}, {1, 5000}, {7, 0}},
       4096,
       {{3, {0, 100}}, {1, {4096, 5000}}, {7, {12288, 0}}},
       12288},
      {"no pages", {}, 4096, {}, 0},
      {"later index wins, space stays reserved", {{5, 10}, {5, 20}}, 4096, {{5, {4096, 20}}}, 4116},
      {"one-byte pages", {{0, 1}, {1, 1}}, 1, {{0, {0, 1}}, {1, {1, 1}}}, 2},
  };
  for (const Case& c : cases) {
    const auto layout = layout_host_pages(c.pages, c.page_size);
    ASSERT_TRUE(layout) << c.what;
    EXPECT_EQ(layout->pages, c.table) << c.what;
    EXPECT_EQ(layout->storage_size, c.storage_size) << c.what;
  }
}

// The page size must be a positive power of two. Rounding SIZE_MAX − 10 up to 4096 overflows, and
// so does adding SIZE_MAX − 100 to offset 4096; both are reported as too large.
TEST(HostPageLayout, RefusesBadPageSizesAndOverflow) {
  struct Case {
    const char* what;
    std::vector<HostPage> pages;
    long page_size;
    std::string error;
  };
  const std::string bad_size = "invalid device data: invalid host page size";
  const std::string too_large = "invalid device data: host page arena is too large";
  const std::vector<Case> cases{
      {"zero", {}, 0, bad_size},
      {"negative", {}, -4096, bad_size},
      {"not a power of two", {}, 4097, bad_size},
      {"three", {{0, 1}}, 3, bad_size},
      {"rounding past the end", {{0, SIZE_MAX_ - 10}, {1, 1}}, 4096, too_large},
      {"page end past the end", {{0, 1}, {1, SIZE_MAX_ - 100}}, 4096, too_large},
  };
  for (const Case& c : cases) {
    const auto layout = layout_host_pages(c.pages, c.page_size);
    ASSERT_FALSE(layout) << c.what;
    EXPECT_EQ(layout.error().display(), c.error) << c.what;
  }
}

// Pages of 64, 4096 and 256 bytes land at 0, 4096 and 8192. The arena starts zeroed, no jitter or
// output is pending, and creation sends nothing to the card.
TEST(HostSessionCreate, LaysOutAZeroArenaWithoutTouchingTheCard) {
  HostCard card;
  HostExchange exchange = small_exchange();
  auto session = HostSession::create(card.dev(), exchange, 4096);
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(session->pages().at(0), (HostPageRange{0, 64}));
  EXPECT_EQ(session->pages().at(1), (HostPageRange{4096, 4096}));
  EXPECT_EQ(session->pages().at(2), (HostPageRange{8192, 256}));
  EXPECT_EQ(session->storage().size(), 8192u + 256u);
  EXPECT_EQ(session->storage()[0], 0);
  EXPECT_EQ(session->storage().back(), 0);
  EXPECT_EQ(session->protocol(), exchange);
  EXPECT_EQ(session->poll_interval(), std::chrono::microseconds(100));
  EXPECT_FALSE(session->write_jitter());
  EXPECT_FALSE(session->output_pending());
  EXPECT_FALSE(session->attached());
  EXPECT_TRUE(card.card->trace().entries().empty());
}

// The layout of no pages has size 0 but the arena still gets one byte, and with nothing to attach
// the session counts as attached.
TEST(HostSessionCreate, EmptyExchangeGetsAOneByteArenaAndCountsAsAttached) {
  HostCard card;
  auto session = HostSession::create(card.dev(), HostExchange{}, 4096);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->storage().size(), 1u);
  EXPECT_TRUE(session->pages().empty());
  EXPECT_TRUE(session->attached());
}

// Every later step indexes the arena by the exchange's slices, command word
// and batch ends, so an exchange that breaks the package rules is refused
// with that rule's error.
TEST(HostSessionCreate, RefusesExchangesThatBreakThePackageRules) {
  HostCard card;
  struct Case {
    const char* what;
    void (*bend)(HostExchange&);
    std::string error;
  };
  const std::vector<Case> cases{
      {"slice past its page", [](HostExchange& e) { e.calls[0].outputs[1].page_offset = 4090; },
       "package error: invalid package: host call run has an invalid slice range"},
      {"slice on a missing page", [](HostExchange& e) { e.calls[1].outputs[0].page = 9; },
       "package error: invalid package: host call init references missing page"},
      {"command word outside its page", [](HostExchange& e) { e.command_offset = 61; },
       "package error: invalid package: invalid host startup protocol"},
      {"batch ends past the slices",
       [](HostExchange& e) {
         // Batch end 3 is past the call's slice count.
         e.calls[2].input_batch_ends = {1, 3};
       },
       "package error: invalid package: host call stream has invalid input batch boundary 3"},
      {"duplicate page index",
       [](HostExchange& e) {
         // create refuses a repeated page index, although layout_host_pages alone accepts one.
         e.pages.push_back({1, 8});
       },
       "package error: invalid package: invalid host page table"},
      {"attach order names no page", [](HostExchange& e) { e.attach_order.push_back(5); },
       "package error: invalid package: invalid host page table"},
  };
  for (const Case& c : cases) {
    HostExchange exchange = small_exchange();
    c.bend(exchange);
    const auto session = HostSession::create(card.dev(), exchange, 4096);
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(session.error().display(), c.error) << c.what;
    // Each broken rule is reported with the Package kind, apart from layout and allocation errors.
    EXPECT_EQ(session.error().kind(), DriverError::Kind::Package) << c.what;
  }
}

TEST(HostSessionCreate, ReportsPageSizeOverflowAndAllocationErrors) {
  HostCard card;
  // 1000 is not a power of two.
  EXPECT_EQ(HostSession::create(card.dev(), small_exchange(), 1000).error().display(),
            "invalid device data: invalid host page size");

  HostExchange huge;
  huge.pages = {{0, SIZE_MAX_ - 10}, {1, 1}};
  EXPECT_EQ(HostSession::create(card.dev(), huge, 4096).error().display(),
            "invalid device data: host page arena is too large");

  // Laid out fine, but no system maps an arena of 2^62 bytes.
  HostExchange unmappable;
  // 2^62 fits in size_t, so layout passes and the failure comes from allocating the arena,
  // reported as Io.
  unmappable.pages = {{0, std::size_t{1} << 62}};
  const auto session = HostSession::create(card.dev(), unmappable, 4096);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), DriverError::Kind::Io);
  EXPECT_EQ(session.error().operation(), "allocate pinned host buffer");
}

TEST(HostSessionCreate, UsesTheSystemPageSize) {
  HostCard card;
  auto session = HostSession::create(card.dev(), small_exchange());
  ASSERT_TRUE(session);
  // Page 0 is 64 bytes and page 1 is 4096 bytes, so pages 1 and 2 sit at one and two system pages
  // for any page size of at least 4096.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(session->pages().at(1).offset, page);
  EXPECT_EQ(session->pages().at(2).offset, 2 * page);
}

}  // namespace
}  // namespace tav_driver::testing
