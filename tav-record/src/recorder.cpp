// The recorder around a platform: forwarding, folding polls, host memory at
// the card's turns, and writing chunks as the run goes.
#include "tav_record/recorder.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <kj/exception.h>
#include <xxhash.h>

#include "codec.hpp"
#include "host_memory.hpp"
#include "tav_log/log.hpp"

namespace tav_record {
namespace {

constexpr std::size_t CHUNK_EVENTS = 4096;
// Events kept back from a chunk so a poll still being folded stays in memory.
constexpr std::size_t FOLD_TAIL = 4;
// Unchanged runs shorter than this do not split a page write in two.
constexpr std::size_t WRITE_GAP = 16;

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

std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(std::strerror(n < 0 ? errno : EIO)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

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

struct Recorder::Writer {
  int fd = -1;
  std::string partial;
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
};

struct Recorder::State {
  detail::Attachments attachments;
  // Buffers as they stood when the host handed the card its turn.
  std::map<std::uint32_t, std::vector<std::uint8_t>> shadows;
  bool card_turn = false;
  std::optional<CommandWord> command;
};

Recorder::Recorder(tav_driver::Platform& inner, std::string path,
                   std::optional<std::uint64_t> package_digest)
    : inner_(inner), path_(std::move(path)), state_(std::make_unique<State>()) {
  KeepErrno keep;
  header_.runtime_version = TAV_RUNTIME_VERSION;
  header_.package_digest = package_digest;
  writer_ = std::make_unique<Writer>();
  writer_->partial = path_ + ".partial";
  writer_->fd = ::open(writer_->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       0644);
  if (writer_->fd < 0) fail(std::strerror(errno));
  events_.reserve(CHUNK_EVENTS + FOLD_TAIL);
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
  if (writer_ && writer_->fd >= 0) {
    ::close(writer_->fd);
    writer_->fd = -1;
    ::unlink(writer_->partial.c_str());
  }
}

void Recorder::flush(bool all, bool end) {
  if (failed_ || finished_) return;
  const std::size_t keep = all ? 0 : std::min(events_.size(), FOLD_TAIL);
  const std::size_t count = events_.size() - keep;
  try {
    if (!header_written_) {
      if (auto w = write_all(writer_->fd, header_message(header_)); !w) return fail(w.error());
      header_written_ = true;
    }
    if (count == 0 && !end) return;
    const auto bytes = chunk_message(header_.format_version, flushed_,
                                     std::span<const Event>(events_).first(count), end);
    if (auto w = write_all(writer_->fd, bytes); !w) return fail(w.error());
  } catch (const kj::Exception& e) {
    return fail(e.getDescription().cStr());
  }
  flushed_ += count;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Recorder::finish() {
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  flush(true, true);
  finished_ = true;
  if (failed_) return;
  if (::fsync(writer_->fd) != 0 || ::close(writer_->fd) != 0) {
    writer_->fd = -1;
    finished_ = false;
    fail(std::strerror(errno));
    finished_ = true;
    return;
  }
  writer_->fd = -1;
  if (std::rename(writer_->partial.c_str(), path_.c_str()) != 0) {
    finished_ = false;
    fail(std::strerror(errno));
    finished_ = true;
  }
}

void Recorder::append(Event event) {
  if (failed_ || finished_) return;
  events_.push_back(std::move(event));
  if (events_.size() >= CHUNK_EVENTS + FOLD_TAIL) flush(false);
}

std::uint32_t Recorder::offset_of(const volatile std::uint32_t* address) const {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(window_);
  return static_cast<std::uint32_t>(at - base);
}

int Recorder::open(const char* path, int flags) {
  const int result = inner_.open(path, flags);
  KeepErrno keep;
  const int error = result < 0 ? errno : 0;
  const std::lock_guard lock(mutex_);
  if (!header_written_ && header_.device_node.empty()) header_.device_node = path;
  append(OpenEvent{path, flags, result, error});
  return result;
}

void* Recorder::map(int fd, std::size_t length) {
  void* result = inner_.map(fd, length);
  KeepErrno keep;
  const int error = result == nullptr ? errno : 0;
  const std::lock_guard lock(mutex_);
  if (result != nullptr) window_ = static_cast<const volatile std::uint8_t*>(result);
  append(MapEvent{fd, length, result != nullptr, error});
  return result;
}

int Recorder::unmap(void* address, std::size_t length) {
  const int result = inner_.unmap(address, length);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(UnmapEvent{length, result, result < 0 ? errno : 0});
  return result;
}

int Recorder::close(int fd) {
  const int result = inner_.close(fd);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(CloseEvent{fd, result, result < 0 ? errno : 0});
  // A device closed is a natural point to put what is known on disk.
  flush(true);
  return result;
}

int Recorder::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  std::vector<std::uint8_t> sent;
  {
    KeepErrno keep;
    sent = detail::capture_sent(request, argument);
  }
  const int result = inner_.ioctl(fd, request, argument);
  KeepErrno keep;
  const int error = result < 0 ? errno : 0;
  std::vector<std::uint8_t> returned = detail::capture_returned(request, argument);
  const std::lock_guard lock(mutex_);
  if (result == 0) detail::follow_request(state_->attachments, request, argument, sent);
  const std::uint64_t value = detail::record_size(request) == 0 ? argument : 0;
  append(RequestEvent{fd, request, value, std::move(sent), std::move(returned), result, error});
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
        events_.push_back(PollEvent{offset, value, 1, at, at, slept});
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
  const std::uint32_t value = inner_.load32(address);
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
      state_->shadows.emplace(index,
                              std::vector<std::uint8_t>(region.address, region.address + region.size));
    }
    state_->card_turn = true;
  }
  lock.unlock();
  inner_.store32(address, value);
  KeepErrno keep;
  lock.lock();
  append(WriteEvent{offset, value});
  for (DigestEvent& digest : digests) append(digest);
}

std::chrono::nanoseconds Recorder::now() {
  const std::chrono::nanoseconds value = inner_.now();
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(NowEvent{value.count()});
  return value;
}

void Recorder::sleep(std::chrono::nanoseconds duration) {
  inner_.sleep(duration);
  KeepErrno keep;
  const std::lock_guard lock(mutex_);
  append(SleepEvent{duration.count()});
}

}  // namespace tav_record
