// The offline check fed a piece at a time from the reader: the same verdict
// wherever the chunks split the run (a signal and the slot table after it
// may lie in different chunks), in memory that does not grow with the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "run_fixture.hpp"
#include "tav_record/check.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_testing/memory_probe.hpp"

namespace tav_record_test {
namespace {

using tav_record::Event;

// Runs the reattach scenario on an emulated card through a Recorder writing to a temporary file,
// and reads that file back only after the inner scope has destroyed the recorder and card. If the
// read fails, the failure is reported and an empty Recording is returned.
tav_record::Recording recorded_run() {
  const auto path = temporary_path("run.tavrec");
  {
    auto emulated = card();
    tav_record::Recorder recorder(*emulated, path.string());
    EXPECT_EQ(reattach_run(recorder).error, "");
  }
  auto recording = tav_record::read_recording_file(path.string());
  EXPECT_TRUE(recording.has_value()) << recording.error();
  return recording ? std::move(*recording) : tav_record::Recording{};
}

// Feeds the check one reader batch at a time, as a streaming consumer would. If the reader cannot
// be made, the verdict of a check that saw no events is returned.
tav_record::CheckResult streamed(std::span<const std::uint8_t> bytes) {
  auto reader = tav_record::RecordingReader::over(bytes);
  EXPECT_TRUE(reader.has_value()) << reader.error();
  tav_record::RecordingCheck check;
  if (!reader) return check.finish();
  // An empty batch from next() ends the stream.
  for (auto events = reader->next(); !events.empty(); events = reader->next()) {
    for (const Event& event : events) {
      // A false from add stops feeding at the broken event, so the ending is checked only for runs
      // read to the end.
      if (!check.add(event)) return check.finish();
    }
  }
  EXPECT_TRUE(reader->ending().complete()) << reader->ending().describe();
  return check.finish();
}

TEST(StreamingCheck, GivesTheWholeRecordingsVerdictWhereverChunksSplitIt) {
  tav_record::Recording clean = recorded_run();
  ASSERT_FALSE(tav_record::check_recording(clean).broken);
  // The same run with its first acknowledgement written as 2.
  tav_record::Recording broken = clean;
  for (Event& event : broken.events) {
    auto* write = std::get_if<tav_record::WriteEvent>(&event);
    if (write != nullptr && write->offset == 0x3030 && write->value == 1) {
      write->value = 2;
      break;
    }
  }
  const tav_record::CheckResult whole = tav_record::check_recording(broken);
  ASSERT_TRUE(whole.broken);
  ASSERT_FALSE(whole.broken->what.empty());
  ASSERT_FALSE(whole.broken->before.empty());
  // The context kept before the broken event ends with the event just before it.
  EXPECT_EQ(whole.broken->before.back().first, whole.broken->event - 1);

  // Chunk sizes of 1, 2, 3 and 7 split events and tables at many different points, while 4096 puts
  // many events in each chunk.
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 4096u}) {
    const auto clean_bytes = tav_record::encode(clean.header, clean.events, chunk);
    const tav_record::CheckResult clean_check = streamed(clean_bytes);
    EXPECT_FALSE(clean_check.broken) << chunk << ": " << clean_check.broken->reason;
    // The clean run must also judge the same number of accesses as the whole-recording check.
    EXPECT_EQ(clean_check.judged, tav_record::check_recording(clean).judged) << chunk;

    const auto bytes = tav_record::encode(broken.header, broken.events, chunk);
    const tav_record::CheckResult check = streamed(bytes);
    ASSERT_TRUE(check.broken) << chunk;
    EXPECT_EQ(check.broken->event, whole.broken->event) << chunk;
    EXPECT_EQ(check.broken->reason, whole.broken->reason) << chunk;
    EXPECT_EQ(check.broken->what, whole.broken->what) << chunk;
    EXPECT_EQ(check.broken->before, whole.broken->before) << chunk;
  }
}

TEST(StreamingCheck, HoldsAFewChunksHoweverLongTheRecording) {
  // Two million clock readings (the smallest events): the file is many
  // megabytes, what the reader and the check hold is a few chunks.
  std::vector<std::uint8_t> bytes;
  {
    // The event vector lives only in this scope, so it is freed before the probe starts measuring.
    std::vector<Event> events;
    events.reserve(2'000'000);
    for (std::int64_t i = 0; i < 2'000'000; ++i) events.push_back(tav_record::NowEvent{i});
    bytes = tav_record::encode(tav_record::Header{}, events);
  }
  std::size_t peak = 0;
  std::uint64_t seen = 0;
  {
    // The probe is made after the encoded bytes exist, so its peak counts only what the reader and
    // check allocate.
    tav_testing::MemoryProbe probe;
    auto reader = tav_record::RecordingReader::over(bytes);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    tav_record::RecordingCheck check;
    for (auto events = reader->next(); !events.empty(); events = reader->next()) {
      for (const Event& event : events) (void)check.add(event);
      seen += events.size();
    }
    EXPECT_FALSE(check.finish().broken);
    EXPECT_TRUE(reader->ending().complete()) << reader->ending().describe();
    peak = probe.peak();
  }
  EXPECT_EQ(seen, 2'000'000u);
  std::printf("check of %zu bytes: peak heap %zu bytes (%.3f of the file)\n", bytes.size(), peak,
              static_cast<double>(peak) / static_cast<double>(bytes.size()));
  // For example, a 20 MB file must be checked with under 5 MB of peak heap.
  EXPECT_LT(peak, bytes.size() / 4);
}

}  // namespace
}  // namespace tav_record_test
