// The events of a recording, as the recorder appends them and the reader
// returns them, and the header that names the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tav_driver/transport.hpp"

namespace tav_record {

// Version 2 seals every message with its digest and ends with an end
// marker; version 1 files (neither) are still read, as cut.
inline constexpr std::uint32_t FORMAT_VERSION = 2;
inline constexpr const char* MAGIC = "tav recording";

struct Header {
  std::uint32_t format_version = FORMAT_VERSION;
  std::string runtime_version;
  std::string device_node;
  std::optional<std::uint64_t> package_digest;  // package_digest() of the file
  // The page size of the host that made the recording, which the offline
  // check judges pages with; none in a recording made before headers said it.
  std::optional<std::uint64_t> page_size;
};

// The digest a header names a package file by: XXH3-64 of its bytes.
std::uint64_t package_digest(std::span<const std::byte> file);

struct OpenEvent {
  std::string path;
  std::int32_t flags = 0;
  std::int32_t result = 0;
  std::int32_t error = 0;
};
struct MapEvent {
  std::int32_t fd = 0;
  std::uint64_t length = 0;
  bool mapped = false;
  std::int32_t error = 0;
};
struct UnmapEvent {
  std::uint64_t length = 0;
  std::int32_t result = 0;
  std::int32_t error = 0;
};
struct CloseEvent {
  std::int32_t fd = 0;
  std::int32_t result = 0;
  std::int32_t error = 0;
};
// `sent` and `returned` hold the request's record (for the mailbox, the
// argument followed by the message it points to) before and after the call;
// both are empty for requests whose argument is a plain value.
struct RequestEvent {
  std::int32_t fd = 0;
  std::uint64_t number = 0;
  std::uint64_t argument = 0;
  std::vector<std::uint8_t> sent;
  std::vector<std::uint8_t> returned;
  std::int32_t result = 0;
  std::int32_t error = 0;
};
struct ReadEvent {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};
struct WriteEvent {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
};
// `count` cycles of: a read of `offset` giving `value`, a clock reading and a
// sleep of `sleep` ns. The readings run from `first_now` to `last_now`; the
// ones between are spread evenly (they only ever decided "not yet").
struct PollEvent {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  std::uint32_t count = 0;
  std::int64_t first_now = 0;
  std::int64_t last_now = 0;
  std::int64_t sleep = 0;
};
struct NowEvent {
  std::int64_t ns = 0;
};
struct SleepEvent {
  std::int64_t ns = 0;
};
// What the card could read: the digest of bytes of an attached buffer when
// the host signalled the card. Some bytes are also kept as they are: the
// slot table of a loader transport (the first 512 of its first 4096 bytes),
// which the card's rules judge, and the host exchange's command word (the
// whole range), which says which call an invocation makes.
struct DigestEvent {
  std::uint32_t buffer = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t xxh3 = 0;
  std::vector<std::uint8_t> kept;

  bool keeps_slot_table() const;
  bool keeps_whole_range() const { return !kept.empty() && kept.size() == length; }
};

// The bytes of a loader transport's slot table, and its first frame's
// offset, as the driver's protocol defines them.
inline constexpr std::size_t SLOT_TABLE_BYTES = tav_driver::SLOT_TABLE_SIZE;
inline constexpr std::size_t FIRST_FRAME_OFFSET = tav_driver::FIRST_FRAME_OFFSET;
// The most bytes a digest keeps as a whole range.
inline constexpr std::size_t MAX_KEPT_RANGE = 64;

inline bool DigestEvent::keeps_slot_table() const {
  return kept.size() == SLOT_TABLE_BYTES && offset == 0 && length == FIRST_FRAME_OFFSET;
}
// What the card wrote into an attached buffer, seen when the host's wait
// saw the card done.
struct PageWriteEvent {
  std::uint32_t buffer = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// Where the host exchange's command word lies: the page (attached as the
// buffer of its number) and the offset in it.
struct CommandWord {
  std::uint32_t page = 0;
  std::uint64_t offset = 0;
};
inline constexpr std::size_t COMMAND_WORD_BYTES = 4;

using Event =
    std::variant<OpenEvent, MapEvent, UnmapEvent, CloseEvent, RequestEvent, ReadEvent, WriteEvent,
                 PollEvent, NowEvent, SleepEvent, DigestEvent, PageWriteEvent>;

// How a recording ends, as its reader found it. Only `complete` is a whole
// recording: a file with no end marker was cut (a run killed, a disk full,
// a copy stopped short), and a chunk whose bytes are not what was written is
// damaged; the events before either are still those of the run.
struct Ending {
  enum class Kind {
    complete,  // the end marker was read and nothing follows it
    cut,       // no end marker: the events read so far are all there is
    damaged,   // a message that is not what the recorder wrote
  };
  Kind kind = Kind::cut;
  // Events read before the end (all of them when complete).
  std::uint64_t events = 0;
  // The first and the last clock reading among those events, when any: the
  // time of the last event, and how far into the run that is.
  std::optional<std::int64_t> first_now_ns;
  std::optional<std::int64_t> last_now_ns;
  // Damaged: the byte of the file where the damaged message begins.
  // Cut: the length of the file read.
  std::uint64_t byte = 0;
  // What was found: "the file ends inside chunk 3", "chunk 2: its digest
  // does not match its bytes", "event 12: a close of a descriptor that is
  // not open". Empty when complete.
  std::string reason;

  bool complete() const { return kind == Kind::complete; }
  // "complete: 1234 events"; "cut: no end marker after event 1234, 5.123 ms
  // into the run (the file ends inside chunk 3)"; "damaged at byte 81920:
  // chunk 2: its digest does not match its bytes (after event 4096)".
  std::string describe() const;
};

struct Recording {
  Header header;
  std::vector<Event> events;
  // Whether the file held the whole run; when not, `events` are those
  // before the cut or the damage.
  Ending ending;
};

// "store 0x302c = 1", "read 0x3030", "request attach-buffer", ...: how the
// replaying card names a recorded event in a divergence.
std::string describe(const Event& event);
// The same with what the card answered, where it answered something: "read
// 0x3030: 0x0", "request attach-buffer: refused with errno 22", ...
std::string describe_with_answer(const Event& event);
// The short name of a kernel request number, or its hexadecimal form.
std::string request_label(std::uint64_t number);

}  // namespace tav_record
