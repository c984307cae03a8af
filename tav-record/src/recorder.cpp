// The recorder around a platform: forwarding, folding polls, host memory at
// the card's turns, and writing chunks as the run goes.
#include "tav_record/recorder.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <time.h>
#include <xxhash.h>

#include <cerrno>

#include "codec.hpp"
#include "host_memory.hpp"
#include "tav_log/log.hpp"
#include "tav_os/pages.hpp"

namespace tav_record {
namespace {

constexpr std::size_t CHUNK_EVENTS = 4096;
// Events kept back from a chunk so a poll still being folded stays in memory.
constexpr std::size_t FOLD_TAIL = 4;
// Unchanged runs shorter than this do not split a page write in two.
constexpr std::size_t WRITE_GAP = 16;
// Events reach the file at least this often while the run makes calls.
constexpr std::chrono::milliseconds WRITE_INTERVAL{100};
constexpr std::string_view PARTIAL_SUFFIX = ".partial";

// A clock read on every event: the coarse one costs a few nanoseconds and
// is fine enough for an interval of 100 ms.
std::chrono::nanoseconds coarse_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// errno as the host left it, put back whatever recording does meanwhile.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

// A framed message followed (from format version 2) by its seal: the
// XXH3-64 of its framed bytes, little-endian, so a reader tells a damaged
// message from a whole one.
std::vector<std::uint8_t> sealed(capnp::MessageBuilder& message, std::uint32_t version) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 8);
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (version < 2) return out;
  std::uint64_t seal = XXH3_64bits(bytes.begin(), bytes.size());
  for (int i = 0; i < 8; ++i, seal >>= 8) out.push_back(static_cast<std::uint8_t>(seal & 0xFF));
  return out;
}

std::vector<std::uint8_t> header_message(const Header& header) {
  capnp::MallocMessageBuilder message;
  detail::encode(message.initRoot<schema::Header>(), header);
  return sealed(message, header.format_version);
}

std::vector<std::uint8_t> chunk_message(std::uint32_t version, std::uint64_t first,
                                        std::span<const Event> events, bool end) {
  capnp::MallocMessageBuilder message(static_cast<unsigned>(events.size() * 8 + 64));
  auto chunk = message.initRoot<schema::Chunk>();
  chunk.setFirstEvent(first);
  if (version >= 2) chunk.setEnd(end);
  auto list = chunk.initEvents(static_cast<unsigned>(events.size()));
  for (std::size_t i = 0; i < events.size(); ++i) {
    detail::encode(list[static_cast<unsigned>(i)], events[i]);
  }
  return sealed(message, version);
}

void append_bytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> encode(const Header& header, std::span<const Event> events,
                                 std::size_t events_per_chunk, bool end_marker) {
  const std::uint32_t version = header.format_version;
  end_marker = end_marker && version >= 2;
  std::vector<std::uint8_t> out;
  append_bytes(out, header_message(header));
  if (events_per_chunk == 0) events_per_chunk = 1;
  for (std::size_t first = 0; first < events.size(); first += events_per_chunk) {
    const std::size_t count = std::min(events_per_chunk, events.size() - first);
    const bool last = first + count == events.size();
    append_bytes(out,
                 chunk_message(version, first, events.subspan(first, count), end_marker && last));
  }
  if (end_marker && events.empty()) append_bytes(out, chunk_message(version, 0, {}, true));
  return out;
}

struct Recorder::State {
  detail::Attachments attachments;
  // Buffers as they stood when the host handed the card its turn.
  std::map<std::uint32_t, std::vector<std::uint8_t>> shadows;
  bool card_turn = false;
  std::optional<CommandWord> command;
};

Recorder::Recorder(tav_driver::Platform& inner, std::string path,
                   std::optional<std::uint64_t> package_digest)
    : Recorder(inner, std::move(path), package_digest, {}, Quiet{}) {
  if (start_error_) fail(*start_error_);
}

Recorder::Recorder(tav_driver::Platform& inner, std::string path,
                   std::optional<std::uint64_t> package_digest, std::stop_token stop, Quiet)
    : ForwardingPlatform(inner), path_(std::move(path)), state_(std::make_unique<State>()) {
  KeepErrno keep;
  header_.runtime_version = TAV_RUNTIME_VERSION;
  header_.package_digest = package_digest;
  header_.page_size = tav_os::page_size();
  events_.reserve(CHUNK_EVENTS + FOLD_TAIL);
  // PATH.partial is created, never adopted: one left behind, or another
  // run's recording to the same path, is refused rather than overwritten.
  tav_os::AtomicFile::Options options;
  options.temporary_suffix = PARTIAL_SUFFIX;
  options.stop = std::move(stop);
  auto file = tav_os::AtomicFile::create(path_, options);
  if (!file) {
    start_error_ = file.error().code == EEXIST
                       ? fmt::format(
                             "{}{}: exists already: another run is recording to {}, or "
                             "one was killed (remove it to record there)",
                             path_, PARTIAL_SUFFIX, path_)
                       : file.error().display();
    return;
  }
  file_.emplace(std::move(*file));
  last_write_ = coarse_now();
}

std::expected<std::unique_ptr<Recorder>, std::string> Recorder::open(
    tav_driver::Platform& inner, std::string path, std::optional<std::uint64_t> package_digest,
    std::stop_token stop) {
  std::unique_ptr<Recorder> recorder(
      new Recorder(inner, std::move(path), package_digest, std::move(stop), Quiet{}));
  if (const auto& error = recorder->start_error_) return std::unexpected(*error);
  return recorder;
}

Recorder::~Recorder() { finish(); }

void Recorder::keep_command_word(CommandWord command) {
  const std::lock_guard lock(mutex_);
  state_->command = command;
}

bool Recorder::writing() const {
  const std::lock_guard lock(mutex_);
  return !failed_;
}

void Recorder::fail(const std::string& error) {
  if (failed_) return;
  failed_ = true;
  events_.clear();
  TAV_LOG_EVENT(tav_log::Level::Warn, "tav_record",
                "recording cannot be written; the run goes on unrecorded",
                tav_log::text("path", path_), tav_log::text("error", error));
  // Dropped uncommitted, the file takes its partial recording with it.
  file_.reset();
}

void Recorder::write_header() {
  if (header_written_ || failed_ || finished_ || !file_) return;
  header_written_ = true;
  write_message([&] { return header_message(header_); });
}

template <class Encode>
bool Recorder::write_message(Encode encode) {
  if (!file_) return false;
  try {
    const auto bytes = encode();
    if (auto w = file_->append(std::as_bytes(std::span(bytes))); !w) {
      fail(w.error().display());
      return false;
    }
  } catch (const kj::Exception& e) {
    fail(e.getDescription().cStr());
    return false;
  }
  // Handed to the kernel now: a process killed later loses nothing written.
  if (auto w = file_->flush(); !w) {
    fail(w.error().display());
    return false;
  }
  last_write_ = coarse_now();
  return true;
}

void Recorder::flush(std::size_t keep, bool end) {
  if (failed_ || finished_ || !file_) return;
  write_header();
  if (failed_) return;
  const std::size_t count = events_.size() - std::min(keep, events_.size());
  if (count == 0 && !end) return;
  const bool written = write_message([&] {
    return chunk_message(header_.format_version, flushed_,
                         std::span<const Event>(events_).first(count), end);
  });
  if (!written) return;
  flushed_ += count;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Recorder::finish() {
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  flush(0, true);
  finished_ = true;
  if (failed_ || !file_) return;
  auto committed = file_->commit();
  file_.reset();
  if (!committed) {
    finished_ = false;
    fail(committed.error().display());
    finished_ = true;
  }
}

void Recorder::append(Event event) {
  if (failed_ || finished_) return;
  events_.push_back(std::move(event));
  if (events_.size() >= CHUNK_EVENTS + FOLD_TAIL) {
    flush(FOLD_TAIL);
  } else if (coarse_now() - last_write_ >= WRITE_INTERVAL) {
    // A wait that goes on (a stuck card) is written as it goes, its poll
    // split in two where the interval falls.
    flush(0);
  }
}

std::uint32_t Recorder::offset_of(const volatile std::uint32_t* address) const {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(window_);
  return static_cast<std::uint32_t>(at - base);
}

int Recorder::open(const char* path, int flags) {
  {
    KeepErrno keep;
    const std::lock_guard lock(mutex_);
    // The header names the device the run opens first, and is on disk
    // before the card is touched.
    if (!header_written_) {
      header_.device_node = path;
      write_header();
    }
  }
  const int result = inner().open(path, flags);
  KeepErrno keep;
  const int error = result < 0 ? errno : 0;
  const std::lock_guard lock(mutex_);
  append(OpenEvent{path, flags, result, error});
  return result;
}

void* Recorder::map(int fd, std::size_t length) {
  void* result = inner().map(fd, length);
  KeepErrno keep;
  const int error = result == nullptr ? errno : 0;
  const std::lock_guard lock(mutex_);
  if (result != nullptr) window_ = static_cast<const volatile std::uint8_t*>(result);
  append(MapEvent{fd, length, result != nullptr, error});
  return result;
}

int Recorder::unmap(void* address, std::size_t length) {
  const int result = inner().unmap(address, length);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(UnmapEvent{length, result, result < 0 ? errno : 0});
  return result;
}

int Recorder::close(int fd) {
  const int result = inner().close(fd);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(CloseEvent{fd, result, result < 0 ? errno : 0});
  // A device closed is a natural point to put what is known on disk.
  flush(0);
  return result;
}

int Recorder::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  std::vector<std::uint8_t> sent;
  {
    KeepErrno keep;
    sent = detail::capture_sent(request, argument);
    // A request may block in the kernel: what came before is on disk first.
    const std::lock_guard lock(mutex_);
    flush(0);
  }
  const int result = inner().ioctl(fd, request, argument);
  KeepErrno keep;
  const int error = result < 0 ? errno : 0;
  std::vector<std::uint8_t> returned = detail::capture_returned(request, argument);
  const std::lock_guard lock(mutex_);
  if (result == 0) detail::follow_request(state_->attachments, request, argument, sent);
  const std::uint64_t value = detail::record_size(request) == 0 ? argument : 0;
  append(RequestEvent{.fd = fd,
                      .number = request,
                      .argument = value,
                      .sent = std::move(sent),
                      .returned = std::move(returned),
                      .result = result,
                      .error = error});
  return result;
}

void Recorder::fold_read(std::uint32_t offset, std::uint32_t value) {
  const std::size_t n = events_.size();
  if (n >= 3) {
    const auto* read = std::get_if<ReadEvent>(&events_[n - 3]);
    const auto* now = std::get_if<NowEvent>(&events_[n - 2]);
    const auto* sleep = std::get_if<SleepEvent>(&events_[n - 1]);
    if (read != nullptr && now != nullptr && sleep != nullptr && read->offset == offset &&
        read->value == value) {
      const std::int64_t at = now->ns;
      const std::int64_t slept = sleep->ns;
      auto* poll = n >= 4 ? std::get_if<PollEvent>(&events_[n - 4]) : nullptr;
      events_.resize(n - 3);
      if (poll != nullptr && poll->offset == offset && poll->value == value &&
          poll->sleep == slept && poll->count < UINT32_MAX) {
        ++poll->count;
        poll->last_now = at;
      } else {
        events_.emplace_back(PollEvent{.offset = offset,
                                       .value = value,
                                       .count = 1,
                                       .first_now = at,
                                       .last_now = at,
                                       .sleep = slept});
      }
    }
  }
  append(ReadEvent{offset, value});
}

void Recorder::card_writes() {
  for (auto& [index, shadow] : state_->shadows) {
    const auto found = state_->attachments.find(index);
    if (found == state_->attachments.end() || found->second.size != shadow.size() ||
        !detail::mapped(found->second)) {
      continue;
    }
    const std::uint8_t* now = found->second.address;
    std::size_t i = 0;
    while (i < shadow.size()) {
      if (now[i] == shadow[i]) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      std::size_t end = i + 1;
      for (std::size_t j = end; j < shadow.size() && j < end + WRITE_GAP; ++j) {
        if (now[j] != shadow[j]) end = j + 1;
      }
      i = end;
      append(PageWriteEvent{index, start, std::vector<std::uint8_t>(now + start, now + end)});
    }
  }
  state_->shadows.clear();
  state_->card_turn = false;
}

std::uint32_t Recorder::load32(const volatile std::uint32_t* address) {
  const std::uint32_t value = inner().load32(address);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  const std::uint32_t offset = offset_of(address);
  if (failed_ || finished_) return value;
  fold_read(offset, value);
  if (state_->card_turn && detail::is_done(offset, value)) card_writes();
  return value;
}

void Recorder::store32(volatile std::uint32_t* address, std::uint32_t value) {
  std::unique_lock lock(mutex_);
  const std::uint32_t offset = offset_of(address);
  std::vector<DigestEvent> digests;
  const bool recording = !failed_ && !finished_;
  if (recording && detail::is_signal(offset, value)) {
    KeepErrno keep;
    // Taken before the store: a card may start on the buffers at once.
    digests = detail::signal_digests(state_->attachments, state_->command);
    state_->shadows.clear();
    for (const auto& [index, region] : state_->attachments) {
      if (detail::card_only_reads(index, region) || !detail::mapped(region)) continue;
      state_->shadows.emplace(
          index, std::vector<std::uint8_t>(region.address, region.address + region.size));
    }
    state_->card_turn = true;
  }
  lock.unlock();
  inner().store32(address, value);
  KeepErrno keep;
  lock.lock();
  append(WriteEvent{offset, value});
  for (DigestEvent& digest : digests) append(digest);
}

std::chrono::nanoseconds Recorder::now() {
  const std::chrono::nanoseconds value = inner().now();
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(NowEvent{value.count()});
  return value;
}

void Recorder::sleep(std::chrono::nanoseconds duration) {
  {
    KeepErrno saved;
    const std::lock_guard lock(mutex_);
    // A wait may never end: what led to it is on disk first, all but the
    // poll still being folded, which the write interval takes.
    const std::size_t n = events_.size();
    std::size_t folding = 0;
    if (n >= 2 && std::holds_alternative<ReadEvent>(events_[n - 2]) &&
        std::holds_alternative<NowEvent>(events_[n - 1])) {
      folding = n >= 3 && std::holds_alternative<PollEvent>(events_[n - 3]) ? 3 : 2;
    }
    if (n > folding) flush(folding);
  }
  inner().sleep(duration);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(SleepEvent{duration.count()});
}

}  // namespace tav_record
