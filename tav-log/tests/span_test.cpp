/*
 * Tests spans and intervals through ScopedSpanCapture: nesting per thread, closing order, the
 * error field end() adds for failures, moved spans, interval fields, and that a capture restores
 * the recorder it displaced. A replaced global operator new counts this thread's allocations, so a
 * test can show that with no recorder a span evaluates no fields and allocates nothing.
 */
#include "tav_log/span.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "tav_log/span_capture.hpp"

// Counts heap allocations of this thread, so a test can show that an
// unrecorded span allocates nothing.
namespace {
// Kept per thread, so allocations made by other threads leave the count alone.
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  // A zero-byte request still gets a distinct block, and a failed malloc throws, as operator new
  // must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Blocks come from malloc, so both delete forms hand them to free; the sized form ignores the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tav_log::Field;

struct Failure {
  std::string text;
  std::string display() const { return text; }
};

// On failure, the Failure's text is what end() records as the span's error field.
[[nodiscard]] std::expected<int, Failure> step(bool ok) {
  if (ok) return 7;
  return std::unexpected(Failure{"device timeout: HSP register 0x302c"});
}

TEST(Spans, UnrecordedSpanBuildsNothingAndAllocatesNothing) {
  // This needs no recorder installed; CaptureRestoresThePreviousRecorder checks that a capture
  // leaves things that way.
  ASSERT_FALSE(tav_log::spans_enabled());
  int built = 0;
  // It is built before `before` is read, so the Failure's string allocation is not counted.
  std::expected<int, Failure> failed = step(false);
  const std::size_t before = allocations;
  {
    tav_log::Span span = TAV_SPAN("tav_driver", "load application",
                                  (++built, tav_log::text("path", std::string(64, 'x'))));
    EXPECT_FALSE(span.active());
    TAV_SPAN_ADD(span, (++built, tav_log::number("polls", 3)));
    (void)span.end(std::move(failed));
    TAV_INTERVAL("card", "marks", "mark", std::chrono::nanoseconds(1), std::nullopt,
                 (++built, tav_log::text("reason", std::string(64, 'y'))));
  }
  EXPECT_EQ(allocations, before);
  EXPECT_EQ(built, 0);
}

TEST(Spans, NestOnTheOpeningThreadAndCloseInReverse) {
  tav_log::ScopedSpanCapture capture;
  {
    // Indices follow opening order: outer 0, first 1, inner 2, the other thread's span 3, second
    // 4.
    tav_log::Span outer = TAV_SPAN("tav_driver", "load application", tav_log::number("tiles", 64));
    {
      tav_log::Span first = TAV_SPAN("tav_driver", "batch", tav_log::number("batch", 0));
      tav_log::Span inner = TAV_SPAN("tav_driver", "mark wait");
    }
    // This span opens on a thread with an empty stack, so it has no parent even though outer is
    // open.
    std::thread other([] { tav_log::Span alone = TAV_SPAN("tav_driver", "elsewhere"); });
    other.join();
    // first has closed by now, so outer is the innermost open span and becomes the parent.
    tav_log::Span second = TAV_SPAN("tav_driver", "batch", tav_log::number("batch", 1));
  }
  const auto& spans = capture.spans();
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[0].parent, std::nullopt);
  EXPECT_EQ(spans[1].parent, 0u);
  EXPECT_EQ(spans[2].parent, 1u);
  EXPECT_EQ(spans[3].name, "elsewhere");
  EXPECT_EQ(spans[3].parent, std::nullopt) << "a span on another thread is not a child";
  EXPECT_EQ(spans[4].parent, 0u) << "a closed sibling is no longer a parent";
  EXPECT_EQ(capture.children(0), (std::vector<std::size_t>{1, 4}));
  for (const auto& span : spans) EXPECT_TRUE(span.closed) << span.name;
  // Locals close in reverse declaration order, so inner closes before first, and second closes
  // before outer.
  EXPECT_LT(spans[2].closed_at, spans[1].closed_at);
  EXPECT_LT(spans[1].closed_at, spans[4].opened_at);
  EXPECT_LT(spans[4].closed_at, spans[0].closed_at);
  EXPECT_EQ(spans[0].field("tiles")->number, 64u);
}

TEST(Spans, EndRecordsTheErrorTextOnlyForFailures) {
  tav_log::ScopedSpanCapture capture;
  std::expected<int, Failure> ok;
  std::expected<int, Failure> failed;
  {
    tav_log::Span good = TAV_SPAN("tav_driver", "good");
    // end() passes the result through and closes the span, leaving it inactive.
    ok = good.end(step(true));
    EXPECT_FALSE(good.active());
    tav_log::Span bad = TAV_SPAN("tav_driver", "bad");
    failed = bad.end(step(false));
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "device timeout: HSP register 0x302c");
  const auto& spans = capture.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].field("error"), nullptr);
  ASSERT_NE(spans[1].field("error"), nullptr);
  EXPECT_EQ(*spans[1].field("error"),
            (Field{"error", Field::Kind::Text, "device timeout: HSP register 0x302c", 0}));
  EXPECT_TRUE(spans[1].closed);
}

TEST(Spans, MovedSpanClosesOnceAndAddedFieldsFollowTheOpeningOnes) {
  tav_log::ScopedSpanCapture capture;
  {
    tav_log::Span first =
        TAV_SPAN("tav_driver", "mark wait", tav_log::display("register", "0x302c"));
    tav_log::Span moved = std::move(first);
    // The moved-from span no longer refers to the recorded one, so the add on it below records
    // nothing and only `moved` closes it.
    EXPECT_FALSE(first.active());
    TAV_SPAN_ADD(moved, tav_log::number("polls", 4), tav_log::text("succeeded", "true"));
    TAV_SPAN_ADD(first, tav_log::number("ignored", 1));
  }
  ASSERT_EQ(capture.spans().size(), 1u);
  const auto& span = capture.spans()[0];
  EXPECT_TRUE(span.closed);
  // The opening field comes first, then the two added ones.
  ASSERT_EQ(span.fields.size(), 3u);
  EXPECT_EQ(span.fields[0].name, "register");
  EXPECT_EQ(span.fields[1].number, 4u);
  EXPECT_EQ(span.field("ignored"), nullptr);
}

TEST(Spans, IntervalsCarryTheirTimesTrackAndFields) {
  tav_log::ScopedSpanCapture capture;
  TAV_INTERVAL("TAV card (emulated)", "marks", "mark 1", std::chrono::nanoseconds(1500),
               std::chrono::nanoseconds(2500), tav_log::number("mark", 1));
  TAV_INTERVAL("TAV card (emulated)", "faults", "card fault", std::chrono::nanoseconds(3000),
               std::nullopt, tav_log::text("reason", "mark 1 never cleared"));
  const auto& intervals = capture.intervals();
  ASSERT_EQ(intervals.size(), 2u);
  EXPECT_EQ(intervals[0].track, "marks");
  EXPECT_EQ(intervals[0].end, std::chrono::nanoseconds(2500));
  EXPECT_EQ(intervals[1].end, std::nullopt);
  EXPECT_EQ(intervals[1].field("reason")->text, "mark 1 never cleared");
  // Intervals are kept apart from spans.
  EXPECT_TRUE(capture.spans().empty());
}

TEST(Spans, CaptureRestoresThePreviousRecorder) {
  {
    tav_log::ScopedSpanCapture outer;
    {
      tav_log::ScopedSpanCapture inner;
      tav_log::Span span = TAV_SPAN("t", "inner");
    }
    // Destroying the inner capture restored outer, so only this span reaches it.
    tav_log::Span span = TAV_SPAN("t", "outer");
    span.end();
    ASSERT_EQ(outer.spans().size(), 1u);
    EXPECT_EQ(outer.spans()[0].name, "outer");
  }
  // Destroying outer restored the recorder it displaced, which was none.
  EXPECT_FALSE(tav_log::spans_enabled());
}

}  // namespace
