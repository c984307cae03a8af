// Reading a recording: outside input, so every field is checked before use
// and nothing is allocated beyond what the file's own bytes hold.
//
// A recording is read as a stream: the header, then the events a piece at a
// time, then how it ended. What the reader holds at any moment is bounded
// by a small multiple of the largest chunk in the file, whatever its length,
// so a long or hostile recording is read in bounded memory.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "tav_record/events.hpp"

namespace tav_record {

// A recording read a piece at a time. Open it, look at its header, call
// next() until it returns nothing, then ask how it ended.
class RecordingReader {
 public:
  // Opens a recording file through the bounded input opener (a directory is
  // refused at once; a FIFO's open waits for its writer only until `stop`)
  // and reads its header. Reading a stream (a FIFO, a pipe) also gives up
  // when `stop` is requested, as a cut recording. The error names the file:
  // it cannot be opened, it is not a recording, its header is cut or
  // damaged, or its format version is unknown.
  [[nodiscard]] static std::expected<RecordingReader, std::string> open(const std::string& path,
                                                                        std::stop_token stop = {});
  // The same over bytes in memory, which must outlive the reader; the
  // error does not name a file.
  [[nodiscard]] static std::expected<RecordingReader, std::string> over(
      std::span<const std::uint8_t> bytes);

  RecordingReader(RecordingReader&&) noexcept;
  RecordingReader& operator=(RecordingReader&&) noexcept;
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;
  ~RecordingReader();

  const Header& header() const;

  // The next events of the recording, in order: one chunk's events, or a
  // piece of at most MAX_PIECE_EVENTS of a larger chunk. The span stays
  // valid until the next call. Empty once the recording has ended: ending()
  // then says how. Every event has been checked against the ones before it.
  std::span<const Event> next();
  // The position in the run of the first event next() last returned.
  std::uint64_t first_event() const;

  // How the recording ended; only meaningful once next() returned nothing.
  const Ending& ending() const;

  // The most events next() returns at once.
  static constexpr std::size_t MAX_PIECE_EVENTS = 4096;

 private:
  struct State;
  explicit RecordingReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole recording these bytes hold, read through a RecordingReader:
// `ending` says whether it is complete, cut or damaged, with the events
// before that. An error when the header cannot be read (a foreign file, an
// empty one, a header cut or damaged, an unknown format version). Keeps
// every event in memory: for replay, which needs them all.
[[nodiscard]] std::expected<Recording, std::string> read_recording(
    std::span<const std::uint8_t> bytes);

// The same for a file; the error names the file.
[[nodiscard]] std::expected<Recording, std::string> read_recording_file(const std::string& path,
                                                                        std::stop_token stop = {});

}  // namespace tav_record
