// Broken recordings: each gives a clear error (or, cut short, the events of
// its whole chunks), never a crash, and memory bounded by the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tav_driver/requests.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_testing/memory_probe.hpp"

namespace tav_record_test {
namespace {

using namespace tav_record;

std::vector<std::uint8_t> attach_record(std::uint32_t index, std::uint32_t size) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = static_cast<std::uint8_t>(index);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  bytes[8] = 0x10;  // an address of the recording process
  return bytes;
}

// A small run: open, map, attach buffer 0, signal with its digest, a poll
// and the card's write seen at the done read, close.
std::vector<Event> run_events() {
  const auto attach = attach_record(0, 64);
  return {
      OpenEvent{"/dev/tav0", 0x80002, 3, 0},
      MapEvent{3, 0x80000, true, 0},
      RequestEvent{3, tav_driver::REQUEST_ATTACH_BUFFER, 0, attach, attach, 0, 0},
      WriteEvent{0x3030, 1},
      DigestEvent{0, 0, 64, 0xabcdef, {}},
      PollEvent{0x3030, 1, 5, 100, 500, 100000},
      ReadEvent{0x3030, 0},
      PageWriteEvent{0, 8, {1, 2, 3}},
      NowEvent{700},
      CloseEvent{3, 0, 0},
  };
}

Header header() {
  Header h;
  h.runtime_version = "0.1.0";
  h.device_node = "/dev/tav0";
  return h;
}

std::vector<std::uint8_t> with(std::function<void(std::vector<Event>&)> change,
                               std::size_t per_chunk = 4) {
  std::vector<Event> events = run_events();
  change(events);
  return encode(header(), events, per_chunk);
}

TEST(Reader, ReadsEveryEventOfAWholeRecording) {
  const auto bytes = encode(header(), run_events(), 3);
  const auto recording = read_recording(bytes);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_EQ(recording->events.size(), run_events().size());
  EXPECT_FALSE(recording->cut_short.has_value());
  EXPECT_EQ(describe(recording->events[3]), "store 0x3030 = 1");
  const auto& poll = std::get<PollEvent>(recording->events[5]);
  EXPECT_EQ(poll.count, 5u);
  EXPECT_EQ(std::get<PageWriteEvent>(recording->events[7]).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Reader, KeepsTheWholeChunksOfARecordingCutShort) {
  const std::vector<Event> events = run_events();
  const auto whole = encode(header(), events, 4);
  // Header, then chunks of 4, 4 and 2 events: cut 16 bytes into the second.
  const auto first_chunk = encode(header(), std::span(events).first(4), 4);
  ASSERT_LT(first_chunk.size() + 16, whole.size());
  const std::vector<std::uint8_t> cut(whole.begin(),
                                      whole.begin() + static_cast<std::ptrdiff_t>(first_chunk.size() + 16));
  const auto recording = read_recording(cut);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_EQ(recording->events.size(), 4u);
  ASSERT_TRUE(recording->cut_short.has_value());
  EXPECT_THAT(*recording->cut_short, testing::HasSubstr("chunk 1"));
}

struct Broken {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* error;
};

std::vector<Broken> broken_recordings() {
  const auto whole = encode(header(), run_events(), 4);
  Header future = header();
  future.format_version = 2;
  std::vector<std::uint8_t> noise(4096, 0xA5);
  std::vector<std::uint8_t> huge_segments = whole;
  // A segment table claiming 4 GiB of words in the header message.
  huge_segments[4] = huge_segments[5] = huge_segments[6] = huge_segments[7] = 0xFF;
  return {
      {"empty", {}, "the file ends inside the recording's header"},
      {"inside the header", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 12),
       "the file ends inside the recording's header"},
      {"huge segment", huge_segments, "the file ends inside the recording's header"},
      {"wrong version", encode(future, run_events()),
       "recording format version 2 is not supported (this reader reads version 1)"},
      {"not a recording", noise, "not a recording"},
      {"kept bytes that are neither a slot table nor the whole range",
       with([](auto& e) { std::get<DigestEvent>(e[4]).kept.assign(12, 0xFF); }),
       "event 4: 12 bytes kept of a digest of bytes [0, 64)"},
      {"digest after a clock reading",
       with([](auto& e) { e[3] = NowEvent{5}; }), "event 4: a digest that follows no signal to the card"},
      {"card write to a buffer never attached",
       with([](auto& e) { std::get<PageWriteEvent>(e[7]).buffer = 4; }),
       "event 7: a card write to buffer 4, not attached"},
      {"card write beyond its buffer",
       with([](auto& e) { std::get<PageWriteEvent>(e[7]).offset = 62; }),
       "event 7: a card write beyond the 64 bytes of buffer 0"},
      {"record of the wrong size",
       with([](auto& e) { std::get<RequestEvent>(e[2]).sent.resize(12); }),
       "event 2: a attach-buffer record of 12 bytes"},
      {"request on a closed descriptor",
       with([](auto& e) { std::get<RequestEvent>(e[2]).fd = 9; }),
       "event 2: a request on a descriptor that is not open"},
      {"poll of no cycles", with([](auto& e) { std::get<PollEvent>(e[5]).count = 0; }),
       "event 5: a poll of no cycles"},
  };
}

TEST(Reader, RefusesBrokenRecordingsWithAClearError) {
  for (const Broken& b : broken_recordings()) {
    std::expected<Recording, std::string> recording;
    std::size_t peak = 0;
    {
      tav_testing::MemoryProbe probe;
      recording = read_recording(b.bytes);
      peak = probe.peak();
    }
    ASSERT_FALSE(recording.has_value()) << b.name;
    EXPECT_EQ(recording.error(), b.error) << b.name;
    EXPECT_LE(peak, 8 * b.bytes.size() + 4096) << b.name;
  }
}

}  // namespace
}  // namespace tav_record_test
