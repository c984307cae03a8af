// Reading recordings: a whole one reads complete; one cut anywhere, damaged
// anywhere or sealed wrongly is never called complete, keeps the events
// before the fault and says where; a broken header is a clear error; and
// memory stays bounded by the file and by its largest chunk.
#include "tav_record/reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

#include "tav_driver/requests.hpp"
#include "tav_record/recorder.hpp"
#include "tav_testing/memory_probe.hpp"

namespace tav_record_test {
namespace {

using namespace tav_record;
using Kind = Ending::Kind;

// Builds a 16-byte attach record for `index` and `size`: the index goes in byte 0, the size in
// bytes 4 to 7, least significant byte first, and every other byte stays zero. For example, a size
// of 8192 gives bytes 4 to 7 of 0x00, 0x20, 0x00, 0x00.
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
  // The same record goes out as the request and comes back as the answer, so buffer 0 is attached
  // with 64 bytes. The digest event and the card's page write below must stay within those 64
  // bytes.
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

// The format version keeps its default, and the whole-recording test expects FORMAT_VERSION back
// from it. Only the runtime version and the device node are set.
Header header() {
  Header h;
  h.runtime_version = "0.1.0";
  h.device_node = "/dev/tav0";
  return h;
}

// Lets a test edit one event of the small run and encode the result. With the default of 4 events
// per chunk, the 10 events fall into chunks of 4, 4 and 2, which the indices in broken_events rely
// on.
std::vector<std::uint8_t> with(std::function<void(std::vector<Event>&)> change,
                               std::size_t per_chunk = 4) {
  std::vector<Event> events = run_events();
  change(events);
  return encode(header(), events, per_chunk);
}

// Returns the first `size` bytes, as if the file had been cut there. The caller must keep `size`
// within the length of `bytes`.
std::vector<std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)};
}

// Where each chunk of encode(header(), run_events(), 4) begins, and its end.
struct Layout {
  // Byte offset where the first chunk begins, taken from an empty run encoded without its end
  // marker.
  std::size_t header_end;
  std::vector<std::size_t> chunk_starts;  // chunks of 4, 4 and 2 events
  // Length of the whole file, end marker included.
  std::size_t end;
};

// Finds the offsets by encoding the first 0, 4 and 8 events without an end marker. This works only
// because encoding a prefix gives exactly the leading bytes of the full encoding.
Layout layout() {
  const std::vector<Event> events = run_events();
  Layout out{encode(header(), {}, 4, false).size(), {}, encode(header(), events, 4).size()};
  // Each count is a multiple of the chunk size, so each prefix stops exactly at a chunk boundary.
  for (const std::size_t n : {0, 4, 8}) {
    out.chunk_starts.push_back(encode(header(), std::span(events).first(n), 4, false).size());
  }
  return out;
}

TEST(Reader, ReadsEveryEventOfAWholeRecordingAsComplete) {
  // Uses 3 events per chunk on purpose, so this layout differs from the 4-event layout the other
  // tests use.
  const auto bytes = encode(header(), run_events(), 3);
  const auto recording = read_recording(bytes);
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_EQ(recording->events.size(), run_events().size());
  EXPECT_TRUE(recording->ending.complete()) << recording->ending.describe();
  EXPECT_EQ(recording->ending.describe(), "complete: 10 events");
  EXPECT_EQ(recording->header.format_version, FORMAT_VERSION);
  EXPECT_EQ(describe(recording->events[3]), "store 0x3030 = 1");
  const auto& poll = std::get<PollEvent>(recording->events[5]);
  EXPECT_EQ(poll.count, 5u);
  EXPECT_EQ(std::get<PageWriteEvent>(recording->events[7]).bytes,
            (std::vector<std::uint8_t>{1, 2, 3}));
}

// The end marker is the only thing that separates a finished empty run from one cut just after its
// header.
TEST(Reader, AnEmptyRunIsCompleteOnlyWithItsEndMarker) {
  const auto finished = read_recording(encode(header(), {}, 4));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_TRUE(finished->ending.complete());
  const auto unfinished = read_recording(encode(header(), {}, 4, false));
  ASSERT_TRUE(unfinished.has_value()) << unfinished.error();
  EXPECT_EQ(unfinished->ending.kind, Kind::cut);
  EXPECT_EQ(unfinished->ending.reason, "no end marker");
}

// For every cut length, the reader must keep only the chunks that ended before the cut.
TEST(Reader, ACutAnywhereAfterTheHeaderKeepsTheWholeChunksBeforeIt) {
  const auto whole = encode(header(), run_events(), 4);
  const Layout at = layout();
  ASSERT_EQ(at.end, whole.size());
  // Every length from the header's end to one byte short of the whole.
  for (std::size_t size = at.header_end; size < whole.size(); ++size) {
    const auto recording = read_recording(first(whole, size));
    ASSERT_TRUE(recording.has_value()) << size << ": " << recording.error();
    const Ending& ending = recording->ending;
    EXPECT_EQ(ending.kind, Kind::cut) << size << ": " << ending.describe();
    // Events of the chunks that ended (seal included) at or before the cut.
    std::size_t whole_chunks = 0;
    // The loop starts at 1 because chunk_starts[0] is the end of the header. If chunk c starts at
    // or before the cut, chunk c-1 is whole. For example, a cut exactly at chunk_starts[2] gives 2
    // whole chunks, so 8 events. The last chunk's end is not in the list and the loop stops one
    // byte short of the file, so the count never goes above 8.
    for (std::size_t c = 1; c < at.chunk_starts.size(); ++c) {
      if (at.chunk_starts[c] <= size) whole_chunks = c;
    }
    const std::size_t expected = whole_chunks * 4;
    EXPECT_EQ(recording->events.size(), expected) << size;
    EXPECT_EQ(ending.events, expected) << size;
    EXPECT_EQ(ending.byte, size) << size;
  }
}

TEST(Reader, ACutSaysWhereAndWhenTheRunStopped) {
  const auto whole = encode(header(), run_events(), 4);
  const Layout at = layout();
  // Cut in the middle of the third chunk: the poll (100..500 ns) was read.
  const auto recording = read_recording(first(whole, at.chunk_starts[2] + 12));
  ASSERT_TRUE(recording.has_value());
  const Ending& ending = recording->ending;
  EXPECT_EQ(ending.reason, "the file ends inside chunk 2");
  EXPECT_EQ(ending.first_now_ns, 100);
  EXPECT_EQ(ending.last_now_ns, 500);
  EXPECT_EQ(ending.describe(),
            "cut: no end marker after event 8, the last 0.000 ms into the run (the file ends "
            "inside chunk 2)");
  // At a chunk's boundary there is no end marker either.
  const auto at_boundary = read_recording(first(whole, at.chunk_starts[2]));
  ASSERT_TRUE(at_boundary.has_value());
  EXPECT_EQ(at_boundary->ending.reason, "no end marker");
  EXPECT_EQ(at_boundary->events.size(), 8u);
}

TEST(Reader, OneDamagedByteInAChunkEndsTheRecordingThereNamingItsByte) {
  const auto whole = encode(header(), run_events(), 4);
  const Layout at = layout();
  // Every byte of the second chunk (its seal included), flipped in turn.
  for (std::size_t byte = at.chunk_starts[1]; byte < at.chunk_starts[2]; ++byte) {
    auto damaged = whole;
    damaged[byte] ^= 0x40;
    const auto recording = read_recording(damaged);
    ASSERT_TRUE(recording.has_value()) << byte << ": " << recording.error();
    const Ending& ending = recording->ending;
    EXPECT_NE(ending.kind, Kind::complete) << byte;
    EXPECT_EQ(recording->events.size(), 4u) << byte << ": " << ending.describe();
    if (ending.kind == Kind::damaged) {
      EXPECT_EQ(ending.byte, at.chunk_starts[1]) << byte;
    } else {
      // A framing word made to claim more than the file holds reads as a cut.
      EXPECT_LT(byte, at.chunk_starts[1] + 8) << byte << ": " << ending.describe();
    }
  }
  auto damaged = whole;
  // A single flipped bit 20 bytes into the chunk leaves its framing intact. This isolates the
  // error raised when the seal does not match the bytes.
  damaged[at.chunk_starts[1] + 20] ^= 0x01;
  const auto recording = read_recording(damaged);
  ASSERT_TRUE(recording.has_value());
  EXPECT_EQ(recording->ending.describe(),
            fmt::format("damaged at byte {}: chunk 1: its digest does not match its bytes (after "
                        "event 4)",
                        at.chunk_starts[1]));
}

TEST(Reader, BytesAfterTheEndMarkerAreDamage) {
  auto bytes = encode(header(), run_events(), 4);
  const std::size_t end = bytes.size();
  // Eight zero bytes after a valid end marker make the file damaged. The offset reported is the
  // old file length, and all 10 events are kept.
  bytes.resize(end + 8, 0);
  const auto recording = read_recording(bytes);
  ASSERT_TRUE(recording.has_value());
  EXPECT_EQ(recording->ending.kind, Kind::damaged);
  EXPECT_EQ(recording->ending.byte, end);
  EXPECT_EQ(recording->ending.reason, "bytes after the end marker");
  EXPECT_EQ(recording->events.size(), 10u);
}

TEST(Reader, AVersionOneFileIsReadWholeButNeverCalledComplete) {
  Header old = header();
  old.format_version = 1;
  // A version 1 file has no end marker to find, so even an intact one ends as a cut.
  const auto recording = read_recording(encode(old, run_events(), 4));
  ASSERT_TRUE(recording.has_value()) << recording.error();
  EXPECT_EQ(recording->events.size(), 10u);
  EXPECT_EQ(recording->ending.kind, Kind::cut);
  EXPECT_EQ(recording->ending.reason, "format version 1 has no end marker");
}

// The events with a command word kept whole at the signal.
std::vector<Event> with_command_word(std::vector<std::uint8_t> word, std::uint64_t xxh3) {
  // Inserting at index 5 puts the kept word right after the existing digest of buffer 0 and before
  // the poll. The word covers 4 bytes at offset 16 of that 64-byte buffer.
  std::vector<Event> events = run_events();
  events.insert(events.begin() + 5, DigestEvent{0, 16, 4, xxh3, std::move(word)});
  return events;
}

// Replaces `from` by `to` in the one chunk of `bytes` and seals it again, as
// someone editing a recording would.
std::vector<std::uint8_t> edited(std::vector<std::uint8_t> bytes, std::size_t chunk_start,
                                 std::span<const std::uint8_t> from,
                                 std::span<const std::uint8_t> to) {
  // Only the first match at or after `chunk_start` is replaced, and `to` must be as long as
  // `from`. The function treats the file's last 8 bytes as the seal and everything from
  // `chunk_start` up to them as the body. It therefore fits only a file whose one chunk runs to
  // the end.
  const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(chunk_start), bytes.end(),
                              from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  if (at == bytes.end()) return bytes;
  std::copy(to.begin(), to.end(), at);
  const std::size_t body = bytes.size() - 8 - chunk_start;
  std::uint64_t seal = XXH3_64bits(bytes.data() + chunk_start, body);
  // Writes the new XXH3 seal least significant byte first.
  for (std::size_t i = 0; i < 8; ++i, seal >>= 8) {
    bytes[bytes.size() - 8 + i] = static_cast<std::uint8_t>(seal);
  }
  return bytes;
}

TEST(Reader, KeptBytesMustBeTheBytesTheirDigestWasTakenOf) {
  const std::vector<std::uint8_t> word{0x11, 0x22, 0x33, 0x44};
  const std::uint64_t digest = XXH3_64bits(word.data(), word.size());
  // With 64 events per chunk, every event goes into one chunk that starts here, and `edited` works
  // on that chunk.
  const std::size_t header_end = encode(header(), {}, 4, false).size();
  {
    // The digest matches the kept word, so this first case must read complete.
    const auto recording = read_recording(encode(header(), with_command_word(word, digest), 64));
    ASSERT_TRUE(recording.has_value());
    EXPECT_TRUE(recording->ending.complete()) << recording->ending.describe();
  }
  {
    // Written with the wrong digest: the recorder never does this.
    const auto recording =
        read_recording(encode(header(), with_command_word(word, digest ^ 1), 64));
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->ending.kind, Kind::damaged);
    // Reading stops before event 5, so only events 0 to 4 are kept.
    EXPECT_EQ(recording->ending.reason, "event 5: kept bytes that do not match the range's digest");
    EXPECT_EQ(recording->events.size(), 5u);
  }
  {
    // The word changed in the file, the chunk sealed again.
    const std::vector<std::uint8_t> other{0x11, 0x22, 0x33, 0x45};
    const auto bytes =
        edited(encode(header(), with_command_word(word, digest), 64), header_end, word, other);
    const auto recording = read_recording(bytes);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->ending.kind, Kind::damaged);
    EXPECT_EQ(recording->ending.reason, "event 5: kept bytes that do not match their digest");
  }
  {
    // A slot table's kept bytes are a part of the range digested: their own
    // digest catches the change.
    std::vector<Event> events = run_events();
    // Attaches buffer 1 with 8192 bytes ahead of buffer 0, so the slot table has a buffer large
    // enough to hold it.
    events.insert(events.begin() + 2,
                  RequestEvent{3, tav_driver::REQUEST_ATTACH_BUFFER, 0, attach_record(1, 8192),
                               attach_record(1, 8192), 0, 0});
    std::vector<std::uint8_t> table(SLOT_TABLE_BYTES, 0x5A);
    // The inserted event digests buffer 1 from 0 to FIRST_FRAME_OFFSET and keeps only the slot
    // table inside that range. Editing byte 100 of the table must then fail against the table's
    // own digest.
    events.insert(events.begin() + 5, DigestEvent{1, 0, FIRST_FRAME_OFFSET, 77, table});
    std::vector<std::uint8_t> changed = table;
    changed[100] = 0x5B;
    const auto bytes = edited(encode(header(), events, 64), header_end, table, changed);
    const auto recording = read_recording(bytes);
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->ending.reason, "event 5: kept bytes that do not match their digest");
  }
}

struct Broken {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Expected text, compared whole. It is the error for broken_headers and the ending's reason for
  // broken_events.
  const char* error;  // the reader's error, or the damaged ending's reason
};

std::vector<Broken> broken_headers() {
  const auto whole = encode(header(), run_events(), 4);
  Header future = header();
  future.format_version = FORMAT_VERSION + 1;
  std::vector<std::uint8_t> noise(4096, 0xA5);
  // Bytes 4 to 7 of the file are set to 0xFF, and the reader must treat this as a cut rather than
  // try to allocate what they claim.
  std::vector<std::uint8_t> huge_segments = whole;
  // A segment table claiming 4 GiB of words in the header message.
  huge_segments[4] = huge_segments[5] = huge_segments[6] = huge_segments[7] = 0xFF;
  std::vector<std::uint8_t> damaged_header = whole;
  // The flipped byte lies 12 bytes before the header's end, inside its sealed body, so the header
  // reads as damaged rather than cut.
  damaged_header[layout().header_end - 12] ^= 0x01;
  return {
      {"empty", {}, "the file ends inside the recording's header"},
      {"inside the header", first(whole, 12), "the file ends inside the recording's header"},
      {"inside the header's seal", first(whole, layout().header_end - 3),
       "the file ends inside the recording's header"},
      {"huge segment", huge_segments, "the file ends inside the recording's header"},
      {"damaged header", damaged_header, "the recording's header is damaged"},
      {"unknown version", encode(future, run_events()),
       "recording format version 3 is not supported (this reader reads versions 1 to 2)"},
      {"not a recording", noise, "not a recording"},
  };
}

// Each entry breaks one event of the small run by its index: 2 is the attach request, 4 the
// digest, 5 the poll and 7 the card's write. The reader must stop there as damaged.
std::vector<Broken> broken_events() {
  return {
      {"kept bytes that are neither a slot table nor the whole range",
       with([](auto& e) { std::get<DigestEvent>(e[4]).kept.assign(12, 0xFF); }),
       "event 4: 12 bytes kept of a digest of bytes [0, 64)"},
      {"digest after a clock reading", with([](auto& e) { e[3] = NowEvent{5}; }),
       "event 4: a digest that follows no signal to the card"},
      {"card write to a buffer never attached",
       with([](auto& e) { std::get<PageWriteEvent>(e[7]).buffer = 4; }),
       "event 7: a card write to buffer 4, not attached"},
      {"card write beyond its buffer",
       with([](auto& e) { std::get<PageWriteEvent>(e[7]).offset = 62; }),
       "event 7: a card write beyond the 64 bytes of buffer 0"},
      {"record of the wrong size",
       with([](auto& e) { std::get<RequestEvent>(e[2]).sent.resize(12); }),
       "event 2: a attach-buffer record of 12 bytes"},
      {"request on a closed descriptor", with([](auto& e) { std::get<RequestEvent>(e[2]).fd = 9; }),
       "event 2: a request on a descriptor that is not open"},
      {"poll of no cycles", with([](auto& e) { std::get<PollEvent>(e[5]).count = 0; }),
       "event 5: a poll of no cycles"},
  };
}

// The memory bound of eight times the file plus 4096 bytes must hold even for the header whose
// segment table claims 4 GiB.
TEST(Reader, RefusesABrokenHeaderWithAClearError) {
  for (const Broken& b : broken_headers()) {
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

TEST(Reader, EndsAtAnEventThatCannotHappenWhereItStands) {
  for (const Broken& b : broken_events()) {
    std::expected<Recording, std::string> recording;
    std::size_t peak = 0;
    {
      tav_testing::MemoryProbe probe;
      recording = read_recording(b.bytes);
      peak = probe.peak();
    }
    ASSERT_TRUE(recording.has_value()) << b.name << ": " << recording.error();
    EXPECT_EQ(recording->ending.kind, Kind::damaged) << b.name;
    EXPECT_EQ(recording->ending.reason, b.error) << b.name;
    EXPECT_LE(peak, 8 * b.bytes.size() + 4096) << b.name;
  }
}

TEST(Reader, HandsALargeChunkOverInBoundedPieces) {
  std::vector<Event> events{OpenEvent{"/dev/tav0", 0, 3, 0}};
  // Every event goes into one chunk, and the reader must still hand it over in pieces. The
  // expected pieces of 4096 show that MAX_PIECE_EVENTS is 4096 here, with 5 events left over.
  events.resize(3 * RecordingReader::MAX_PIECE_EVENTS + 5, NowEvent{1});
  const auto bytes = encode(header(), events, events.size());
  auto reader = RecordingReader::over(bytes);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  std::vector<std::size_t> pieces;
  std::uint64_t expected_first = 0;
  for (auto piece = reader->next(); !piece.empty(); piece = reader->next()) {
    // first_event must give the running index of each piece's first event: 0, 4096, 8192, then
    // 12288.
    EXPECT_EQ(reader->first_event(), expected_first);
    expected_first += piece.size();
    pieces.push_back(piece.size());
  }
  EXPECT_THAT(pieces, testing::ElementsAre(4096, 4096, 4096, 5));
  EXPECT_TRUE(reader->ending().complete());
}

TEST(Reader, HoldsMemoryBoundedByTheLargestChunkNotTheFile) {
  // 64 chunks of 4096 events, read a chunk at a time.
  std::vector<Event> events{OpenEvent{"/dev/tav0", 0, 3, 0}};
  events.resize(64 * 4096, ReadEvent{0x3030, 7});
  const auto bytes = encode(header(), events, 4096);
  // This average chunk size also counts the header and the end marker, so it is slightly more than
  // one chunk's true size.
  const std::size_t chunk_bytes = bytes.size() / 64;
  std::size_t peak = 0;
  std::uint64_t read = 0;
  {
    tav_testing::MemoryProbe probe;
    auto reader = RecordingReader::over(bytes);
    ASSERT_TRUE(reader.has_value());
    for (auto piece = reader->next(); !piece.empty(); piece = reader->next()) read += piece.size();
    EXPECT_TRUE(reader->ending().complete());
    peak = probe.peak();
  }
  EXPECT_EQ(read, events.size());
  // A chunk's bytes and its decoded events, a few times over.
  EXPECT_LE(peak, 16 * chunk_bytes) << "chunk of " << chunk_bytes << " bytes";
}

TEST(Reader, AStreamThatGoesSilentEndsAsCutOnceStopped) {
  char pattern[] = "/tmp/tav-reader-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string fifo = std::string(pattern) + "/rec";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Event> events = run_events();
  // Encodes the header and the first chunk of 4 events with no end marker, the way a live recorder
  // would still be writing.
  const auto bytes = encode(header(), std::span(events).first(4), 4, false);
  std::stop_source writer_done;
  // A writer that sends the header and one chunk, then stays silent.
  std::jthread writer([&] {
    // Opening a FIFO for writing blocks until the reader opens it. The writer keeps the FIFO open,
    // so the reader sees silence rather than end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    while (!writer_done.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  });
  std::stop_source stop;
  // The stop token is the only way to end a read that would otherwise wait forever for more data.
  auto reader = RecordingReader::open(fifo, stop.get_token());
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->next().size(), 4u);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // Returns only after the stopper fires, at about 200 ms. The 5 second bound catches a read that
  // ignores the stop.
  EXPECT_TRUE(reader->next().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reader->ending().kind, Kind::cut);
  EXPECT_EQ(reader->ending().reason, "reading was stopped");
  EXPECT_EQ(reader->ending().events, 4u);
  // The writer must be released before the join, because it loops until writer_done is set and
  // would block the test otherwise.
  writer_done.request_stop();
  writer.join();
  std::filesystem::remove_all(pattern);
}

TEST(Reader, RefusesADirectoryNamingIt) {
  // Opening a directory must fail with an error that begins with the path it was given.
  const auto reader = RecordingReader::open("/tmp");
  ASSERT_FALSE(reader.has_value());
  EXPECT_THAT(reader.error(), testing::StartsWith("/tmp: "));
}

}  // namespace
}  // namespace tav_record_test
