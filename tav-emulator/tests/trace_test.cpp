// The trace: what it keeps, its limit, and the totals kept beyond it.
#include <gtest/gtest.h>

#include "card_fixture.hpp"

namespace tav_emulator {
namespace {

using testing::OpenCard;
using Kind = TraceEntry::Kind;

TEST(Trace, SystemCallsAndRequestsAreRecordedWithTheirResults) {
  Card card;
  const int fd = card.open("/dev/tav0", O_RDWR);
  void* window = card.map(fd, 0x80000);
  // REQ_SET_ID before REQ_ATTACH fails with -1; its entry keeps EINVAL as the error, while the
  // attach that follows records 0.
  errno = 0;
  EXPECT_EQ(card.ioctl(fd, REQ_SET_ID, 0), -1);
  EXPECT_EQ(card.ioctl(fd, REQ_ATTACH, 0), 0);
  EXPECT_EQ(card.unmap(window, 0x80000), 0);
  EXPECT_EQ(card.close(fd), 0);
  // Entries keep call order: e[1] is the map, whose argument is the 0x80000 length, and e[5] is
  // the close of the same descriptor.
  EXPECT_EQ(card.trace().kinds(), (std::vector<Kind>{Kind::Open, Kind::Map, Kind::Request,
                                                     Kind::Request, Kind::Unmap, Kind::Close}));
  const auto& e = card.trace().entries();
  EXPECT_EQ(e[0].fd, fd);
  EXPECT_EQ(e[1].argument, 0x80000u);
  EXPECT_EQ(e[2].error, EINVAL);
  EXPECT_EQ(e[3].error, 0);
  EXPECT_EQ(e[5].fd, fd);
  EXPECT_EQ(card.trace().requests(), (std::vector<unsigned long>{REQ_SET_ID, REQ_ATTACH}));
  EXPECT_EQ(card.trace().count_requests(REQ_ATTACH), 1u);
}

TEST(Trace, LimitDropsEntriesButKeepsTotals) {
  Settings settings;
  settings.trace_limit = 4;
  OpenCard c(settings);  // open and map take two entries
  // With a limit of 4, open and map fill two slots, so only the stores of 0 and 1 are kept; the
  // other three stores and the three loads make the 6 dropped, yet the totals still count every
  // write and read.
  for (int i = 0; i < 5; ++i) c.store(0x100, static_cast<std::uint32_t>(i));
  for (int i = 0; i < 3; ++i) (void)c.load(0x100);
  EXPECT_EQ(c.card.trace().entries().size(), 4u);
  EXPECT_EQ(c.card.trace().writes_to(0x100), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(c.card.trace().dropped(), 6u);
  EXPECT_EQ(c.card.trace().total_writes(), 5u);
  EXPECT_EQ(c.card.trace().total_reads(), 3u);
  EXPECT_EQ(c.load(0x100), 4u);  // the card itself is unaffected
}

TEST(Trace, IdenticalPollsAreEachRecorded) {
  OpenCard c;
  // Cleared first so only the polls count; three reads of the same value stay three entries, not
  // one.
  c.card.trace().clear();
  for (int i = 0; i < 3; ++i) (void)c.load(0x3030);
  EXPECT_EQ(c.card.trace().count_reads(0x3030), 3u);
  EXPECT_EQ(c.card.trace().reads_of(0x3030), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(c.card.trace().count_writes(0x3030), 0u);
}

}  // namespace
}  // namespace tav_emulator
