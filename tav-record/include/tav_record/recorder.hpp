// The recorder: a platform that forwards every call to the platform it wraps
// and appends what crossed the card interface to a recording file.
//
// It never changes what the host sees: every result and errno is the wrapped
// platform's. A file that cannot be written gives one WARN event (target
// "tav_record") and the run goes on unrecorded.
//
// Durable as the run goes: the header is on disk before the first call
// reaches the card, events at least every 100 ms while the run makes calls,
// and everything but a poll still being folded before each sleep and each
// kernel request, so a process killed in a wait that never ends leaves what
// led to it. The last chunk carries the end marker; a file without one was
// cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <vector>

#include "tav_driver/forwarding_platform.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_record/events.hpp"

namespace tav_record {

// Whole recordings as bytes: a header message and the events in chunks of
// `events_per_chunk`, the last with the end marker unless `end_marker` is
// false (a recording of a run that never finished), in the framing of the
// header's format version. The recorder writes the same as the run goes.
std::vector<std::uint8_t> encode(const Header& header, std::span<const Event> events,
                                 std::size_t events_per_chunk = 4096, bool end_marker = true);

class Recorder final : public tav_driver::ForwardingPlatform {
 public:
  // Records to `path`: written as "<path>.partial" as the run goes and
  // renamed over `path` when the recorder finishes, so a run cut short
  // leaves the partial file, readable up to its last whole chunk; a device
  // or FIFO at `path` is written directly. An error names the path before
  // anything is recorded: "<path>.partial" already there (another run
  // recording to `path`, or one killed), a directory at `path`, a missing
  // directory. A FIFO at `path` is waited on for its reader until `stop`.
  [[nodiscard]] static std::expected<std::unique_ptr<Recorder>, std::string> open(
      tav_driver::Platform& inner, std::string path,
      std::optional<std::uint64_t> package_digest = std::nullopt, std::stop_token stop = {});

  // The same where the caller has no use for the error: a file that cannot
  // be created gives the WARN event and the run goes on unrecorded.
  Recorder(tav_driver::Platform& inner, std::string path,
           std::optional<std::uint64_t> package_digest = std::nullopt);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Where the run's application keeps its command word: from now on each
  // signal to the card also keeps the word, so a summary can tell which
  // call each invocation made.
  void keep_command_word(CommandWord command);

  // Writes what is left and puts the file in place; later calls still
  // forward but record nothing. Idempotent.
  void finish();
  // False once writing failed (the WARN has been given).
  bool writing() const;

  // Every call of the port is recorded, so each is overridden.
  int open(const char* path, int flags) override;
  void* map(int fd, std::size_t length) override;
  int unmap(void* address, std::size_t length) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  std::uint32_t load32(const volatile std::uint32_t* address) override;
  void store32(volatile std::uint32_t* address, std::uint32_t value) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;

 private:
  struct Quiet {};
  Recorder(tav_driver::Platform& inner, std::string path,
           std::optional<std::uint64_t> package_digest, std::stop_token stop, Quiet);

  void append(Event event);
  void write_header();
  // Encodes one message and hands it to the file; false (after fail()) when
  // it could not be written.
  template <class Encode>
  bool write_message(Encode encode);
  void fold_read(std::uint32_t offset, std::uint32_t value);
  void card_writes();
  // Writes all events but the last `keep` (which a poll may still fold),
  // with the end marker when `end`, and hands them to the kernel.
  void flush(std::size_t keep, bool end = false);
  void fail(const std::string& error);
  std::uint32_t offset_of(const volatile std::uint32_t* address) const;

  std::string path_;
  Header header_;
  std::optional<std::string> start_error_;
  std::optional<tav_os::AtomicFile> file_;
  std::chrono::nanoseconds last_write_{0};
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::uint64_t flushed_ = 0;  // events already written
  bool header_written_ = false;
  bool failed_ = false;
  bool finished_ = false;
  const volatile std::uint8_t* window_ = nullptr;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tav_record
