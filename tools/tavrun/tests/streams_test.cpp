// Inputs that are streams (a device, a FIFO, a pipe) rather than files: read
// to the call's input size plus one byte and no further, then refused with
// the size error, before the card is opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrun_fixture.hpp"

namespace tavrun_test {
namespace {

namespace fs = std::filesystem;

class Streams : public Tavrun {};

TEST_F(Streams, EndlessDeviceIsRefusedOnceItIsTooLong) {
  RunOptions options;
  options.time_limit_seconds = 60;
  const ProcessResult result = run({package_, "--call", "run=/dev/zero"}, options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(last_line(result.err),
            "error: call \"run\" expects 16 bytes of input, but /dev/zero holds more");
  EXPECT_EQ(request_count(card_report(), "attach"), 0);
}

TEST_F(Streams, FifoIsReadToTheCallsSizePlusOneByteAndNoFurther) {
  const fs::path fifo = dir_ / "input.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing by the test, the FIFO keeps what the
  // tool leaves unread, and never ends.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Bytes sent = pattern(16 + 1 + 100, 3);
  ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  RunOptions options;
  options.time_limit_seconds = 60;
  const ProcessResult result = run({package_, "--call", "run=input.fifo"}, options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(last_line(result.err),
            "error: call \"run\" expects 16 bytes of input, but input.fifo holds more");
  EXPECT_EQ(request_count(card_report(), "attach"), 0);

  Bytes left(sent.size());
  const ssize_t n = ::read(fd, left.data(), left.size());
  ::close(fd);
  ASSERT_EQ(n, 100);
  left.resize(100);
  EXPECT_EQ(left, Bytes(sent.end() - 100, sent.end()));
}

TEST_F(Streams, LongStandardInputIsRefusedAndAnExactOneIsTaken) {
  RunOptions too_long;
  too_long.standard_input = std::string(1 << 20, 'x');
  const ProcessResult refused = run({package_, "--call", "run=-"}, too_long);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(last_line(refused.err),
            "error: call \"run\" expects 16 bytes of input, but standard input holds more");

  RunOptions exact;
  exact.standard_input = std::string(16, 'x');
  const ProcessResult taken = run({package_, "--call", "run=-"}, exact);
  ASSERT_EQ(taken.exit_status, 0) << taken.err;
  const std::vector<ReportLine> report = report_lines(taken.out);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].input_bytes, 16u);
}

}  // namespace
}  // namespace tavrun_test
