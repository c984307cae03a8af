// The recording reader: framing and seals, the header, chunks a piece at a
// time, and how the file ends.
#include "tav_record/reader.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include "codec.hpp"
#include "event_order.hpp"
#include "host_memory.hpp"
#include "tav_driver/little_endian.hpp"
#include "tav_os/bounded_read.hpp"
#include "tav_os/os_error.hpp"
#include "tav_os/retry.hpp"
#include "tav_os/unique_fd.hpp"
#include "tav_os/wait_readable.hpp"

namespace tav_record {
namespace {

// Cap'n Proto's own limit on segments in one stream message.
constexpr std::uint32_t MAX_SEGMENTS = 512;
// No message the recorder writes comes near this; a claim beyond it is
// damage, not a message to wait for.
constexpr std::uint64_t MAX_MESSAGE_BYTES = std::uint64_t{1} << 30;
// A stream's message is read (and its buffer grown) this much at a time, so
// memory follows the bytes that arrived, never a size the file claims.
constexpr std::size_t STREAM_STEP_WORDS = (std::size_t{1} << 20) / 8;
// The digest sealing each message from version 2 on.
constexpr std::size_t SEAL_BYTES = 8;
// How often a wait on a stream looks at the stop request.
constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

// Where the bytes come from: a span in memory or a descriptor.
class Source {
 public:
  virtual ~Source() = default;
  // Reads `size` bytes, fewer only where the input ends or fails (error()
  // then says why).
  virtual std::size_t read(std::uint8_t* into, std::size_t size) = 0;
  // Bytes left, when the input knows.
  virtual std::optional<std::uint64_t> left() const = 0;
  const std::string& error() const { return error_; }
  bool stopped() const { return stopped_; }

 protected:
  std::string error_;
  bool stopped_ = false;
};

class ByteSource final : public Source {
 public:
  explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::uint8_t* into, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    if (n > 0) std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> left() const override { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class FileSource final : public Source {
 public:
  FileSource(tav_os::UniqueFd fd, std::stop_token stop)
      : fd_(std::move(fd)), stop_(std::move(stop)) {
    struct stat status {};
    if (::fstat(fd_.get(), &status) == 0 && S_ISREG(status.st_mode)) {
      size_ = static_cast<std::uint64_t>(status.st_size);
    }
  }
  std::size_t read(std::uint8_t* into, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      // A stream may stay silent for ever: wait for it only until stopped.
      if (!size_ && !ready()) return done;
      const ssize_t n =
          tav_os::retry_eintr([&] { return ::read(fd_.get(), into + done, size - done); });
      if (n < 0) {
        error_ = tav_os::os_error_message(errno);
        return done;
      }
      if (n == 0) return done;
      done += static_cast<std::size_t>(n);
      at_ += static_cast<std::uint64_t>(n);
    }
    return done;
  }
  std::optional<std::uint64_t> left() const override {
    if (!size_) return std::nullopt;
    return *size_ > at_ ? *size_ - at_ : 0;
  }

 private:
  bool ready() {
    const int code = tav_os::wait_readable(fd_.get(), stop_, STOP_POLL_INTERVAL);
    if (code == ECANCELED) stopped_ = true;
    if (code != 0 && code != ECANCELED) error_ = tav_os::os_error_message(code);
    return code == 0;
  }

  tav_os::UniqueFd fd_;
  std::stop_token stop_;
  std::optional<std::uint64_t> size_;
  std::uint64_t at_ = 0;
};

// Why a message could not be read: the input ended inside it (cut), or its
// bytes are not a message the recorder wrote (damaged).
struct [[nodiscard]] Fault {
  Ending::Kind kind;
  std::string reason;
};

capnp::ReaderOptions options_for(std::size_t words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = words + 1;
  return options;
}

[[nodiscard]] std::expected<Header, std::string> read_header(schema::Header::Reader in) {
  if (in.getMagic() != kj::StringPtr(MAGIC)) return std::unexpected("not a recording");
  if (in.getFormatVersion() < 1 || in.getFormatVersion() > FORMAT_VERSION) {
    return std::unexpected(fmt::format(
        "recording format version {} is not supported (this reader reads versions 1 to {})",
        in.getFormatVersion(), FORMAT_VERSION));
  }
  Header header;
  header.format_version = in.getFormatVersion();
  header.runtime_version = in.getRuntimeVersion();
  header.device_node = in.getDeviceNode();
  if (in.getHasPackage()) header.package_digest = in.getPackageDigest();
  if (in.getPageSize() != 0) header.page_size = in.getPageSize();
  return header;
}

}  // namespace

std::string Ending::describe() const {
  switch (kind) {
    case Kind::complete:
      return fmt::format("complete: {} events", events);
    case Kind::cut: {
      std::string out = fmt::format("cut: no end marker after event {}", events);
      if (first_now_ns && last_now_ns) {
        // In floating point: hostile readings must not overflow.
        const double ms =
            (static_cast<double>(*last_now_ns) - static_cast<double>(*first_now_ns)) / 1e6;
        out += fmt::format(", the last {:.3f} ms into the run", ms);
      }
      if (!reason.empty()) out += fmt::format(" ({})", reason);
      return out;
    }
    case Kind::damaged:
      return fmt::format("damaged at byte {}: {} (after event {})", byte, reason, events);
  }
  return "unknown ending";
}

struct RecordingReader::State {
  std::unique_ptr<Source> source;
  Header header;
  std::uint64_t offset = 0;  // bytes consumed
  // Held as integers, viewed as capnp::word: not every compiler lets a
  // container copy or move capnp::word.
  std::vector<std::uint64_t> words;
  std::unique_ptr<capnp::FlatArrayMessageReader> message;
  capnp::List<schema::Event>::Reader list;
  unsigned list_next = 0;
  bool in_chunk = false;
  std::uint64_t chunk_at = 0;  // where the current chunk begins
  std::size_t chunk = 0;       // chunks begun
  bool end_marker = false;
  std::vector<Event> piece;
  std::uint64_t piece_first = 0;
  std::uint64_t events = 0;
  detail::EventOrder order;
  std::optional<Ending> pending;  // found while a piece was still to return
  bool ended = false;
  Ending ending;

  bool sealed() const { return header.format_version >= 2; }

  // Why the input gave fewer bytes than asked, inside `what`.
  Fault short_read(std::string_view what) const {
    if (!source->error().empty()) {
      return Fault{Ending::Kind::damaged, fmt::format("cannot read {}: {}", what, source->error())};
    }
    if (source->stopped()) return Fault{Ending::Kind::cut, fmt::format("stopped inside {}", what)};
    return Fault{Ending::Kind::cut, fmt::format("the file ends inside {}", what)};
  }

  // Reads exactly `size` bytes, or says why not.
  [[nodiscard]] std::optional<Fault> fill(std::uint8_t* into, std::size_t size,
                                          std::string_view what) {
    const std::size_t got = source->read(into, size);
    offset += got;
    if (got == size) return std::nullopt;
    return short_read(what);
  }

  // One framed message into `words`; false when the input ends before it.
  [[nodiscard]] std::expected<bool, Fault> read_message(std::string_view what) {
    std::uint8_t first[8];
    const std::size_t got = source->read(first, sizeof first);
    offset += got;
    if (got == 0 && source->error().empty()) {
      if (source->stopped())
        return std::unexpected(Fault{Ending::Kind::cut, "reading was stopped"});
      return false;
    }
    if (got < sizeof first) return std::unexpected(short_read(what));
    // The segment count bounds the table before any of it is read; the
    // framing's sizes are then Cap'n Proto's to add up.
    const std::uint64_t segments = std::uint64_t{tav_driver::le::u32(first, 0)} + 1;
    if (segments > MAX_SEGMENTS) {
      return std::unexpected(
          Fault{Ending::Kind::damaged, fmt::format("{}: malformed framing", what)});
    }
    const std::size_t table_words = static_cast<std::size_t>(segments / 2 + 1);
    words.assign(table_words, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    std::memcpy(bytes, first, sizeof first);
    if (auto fault = fill(bytes + 8, table_words * 8 - 8, what)) return std::unexpected(*fault);
    // With the whole table in hand the prefix's size is the message's own.
    const std::uint64_t total = capnp::expectedSizeInWordsFromPrefix(
        kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(words.data()),
                                        table_words));
    const std::uint64_t body = (total - table_words) * 8 + (sealed() ? SEAL_BYTES : 0);
    if (const auto left = source->left(); left && body > *left) {
      // Read what is there, so the file's length is where it was cut.
      offset += *left;
      return std::unexpected(
          Fault{Ending::Kind::cut, fmt::format("the file ends inside {}", what)});
    }
    if (total * 8 > MAX_MESSAGE_BYTES) {
      return std::unexpected(
          Fault{Ending::Kind::damaged, fmt::format("{}: a message of {} bytes", what, total * 8)});
    }
    // A file's bytes are there (checked above); a stream's arrive a step
    // at a time, and only those that arrived are held.
    const std::size_t step = source->left() ? static_cast<std::size_t>(total) : STREAM_STEP_WORDS;
    std::size_t have = table_words;
    while (have < total) {
      const std::size_t more = std::min<std::size_t>(step, static_cast<std::size_t>(total) - have);
      words.resize(have + more);
      if (auto fault = fill(reinterpret_cast<std::uint8_t*>(words.data() + have), more * 8, what)) {
        return std::unexpected(*fault);
      }
      have += more;
    }
    return true;
  }

  // The digest after the message just read must be that of its bytes.
  [[nodiscard]] std::optional<Fault> check_seal(std::string_view what) {
    if (!sealed()) return std::nullopt;
    std::uint8_t seal[SEAL_BYTES];
    if (auto fault = fill(seal, sizeof seal, what)) return fault;
    const std::uint64_t digest = XXH3_64bits(words.data(), words.size() * sizeof(std::uint64_t));
    if (digest != tav_driver::le::u64(seal, 0)) {
      return Fault{Ending::Kind::damaged,
                   fmt::format("{}: its digest does not match its bytes", what)};
    }
    return std::nullopt;
  }

  Ending end(Ending::Kind kind, std::string reason, std::uint64_t byte) const {
    Ending out = ending;
    out.kind = kind;
    out.reason = std::move(reason);
    out.byte = byte;
    out.events = events;
    return out;
  }

  void finish(Ending out) {
    ending = std::move(out);
    ended = true;
    in_chunk = false;
    message.reset();
    words = {};
  }

  void note_clock(const Event& event) {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    if (const auto* now = std::get_if<NowEvent>(&event)) first = last = now->ns;
    if (const auto* poll = std::get_if<PollEvent>(&event)) {
      first = poll->first_now;
      last = poll->last_now;
    }
    if (!first) return;
    if (!ending.first_now_ns) ending.first_now_ns = first;
    ending.last_now_ns = last;
  }

  // Opens the next chunk; false when the recording has ended.
  bool begin_chunk() {
    if (end_marker) {
      // Nothing may follow the end marker.
      std::uint8_t extra = 0;
      const std::uint64_t at = offset;
      if (source->read(&extra, 1) == 1) {
        finish(end(Ending::Kind::damaged, "bytes after the end marker", at));
      } else {
        finish(end(Ending::Kind::complete, "", offset));
      }
      return false;
    }
    chunk_at = offset;
    const std::string what = fmt::format("chunk {}", chunk);
    const auto read = read_message(what);
    if (!read) {
      finish(end(read.error().kind, read.error().reason,
                 read.error().kind == Ending::Kind::damaged ? chunk_at : offset));
      return false;
    }
    if (!*read) {
      finish(end(Ending::Kind::cut,
                 sealed() ? "no end marker" : "format version 1 has no end marker", offset));
      return false;
    }
    if (auto fault = check_seal(what)) {
      finish(end(fault->kind, fault->reason,
                 fault->kind == Ending::Kind::damaged ? chunk_at : offset));
      return false;
    }
    const kj::ArrayPtr<const capnp::word> view(
        reinterpret_cast<const capnp::word*>(words.data()), words.size());
    message = std::make_unique<capnp::FlatArrayMessageReader>(view, options_for(words.size()));
    const auto root = message->getRoot<schema::Chunk>();
    if (root.getFirstEvent() != events) {
      finish(end(
          Ending::Kind::damaged,
          fmt::format("{} starts at event {}, not at event {}", what, root.getFirstEvent(), events),
          chunk_at));
      return false;
    }
    list = root.getEvents();
    list_next = 0;
    end_marker = sealed() && root.getEnd();
    in_chunk = true;
    ++chunk;
    return true;
  }

  // Decodes the next piece of the current chunk into `piece`.
  void decode_piece() {
    piece_first = events;
    while (list_next < list.size() && piece.size() < MAX_PIECE_EVENTS) {
      auto event = detail::decode(list[list_next], header.format_version);
      std::optional<std::string> fault;
      if (!event) {
        fault = std::move(event.error());
      } else {
        fault = order.check(*event);
      }
      if (fault) {
        pending = end(Ending::Kind::damaged, fmt::format("event {}: {}", events, *fault), chunk_at);
        in_chunk = false;
        return;
      }
      note_clock(*event);
      piece.push_back(std::move(*event));
      ++list_next;
      ++events;
    }
    if (list_next == list.size()) in_chunk = false;
  }

  // Reads the header.
  [[nodiscard]] std::expected<void, std::string> start() {
    // The header is read as version 1 (no seal) until it says otherwise.
    header.format_version = 1;
    const auto read = read_message("the recording's header");
    if (!read && read.error().kind == Ending::Kind::damaged)
      return std::unexpected("not a recording");
    if (!read || !*read) return std::unexpected("the file ends inside the recording's header");
    try {
      const kj::ArrayPtr<const capnp::word> view(
        reinterpret_cast<const capnp::word*>(words.data()), words.size());
      capnp::FlatArrayMessageReader message(view, options_for(words.size()));
      auto read_one = read_header(message.getRoot<schema::Header>());
      if (!read_one) return std::unexpected(std::move(read_one.error()));
      header = std::move(*read_one);
    } catch (const kj::Exception&) {
      return std::unexpected("not a recording");
    }
    if (auto fault = check_seal("the recording's header")) {
      if (fault->kind == Ending::Kind::damaged)
        return std::unexpected("the recording's header is damaged");
      return std::unexpected("the file ends inside the recording's header");
    }
    return {};
  }

  std::span<const Event> next() {
    piece.clear();
    if (ended) return {};
    try {
      while (piece.empty()) {
        if (pending) {
          finish(std::move(*pending));
          pending.reset();
          return {};
        }
        if (!in_chunk && !begin_chunk()) return {};
        decode_piece();
      }
    } catch (const kj::Exception& e) {
      piece.clear();
      finish(end(Ending::Kind::damaged,
                 fmt::format("chunk {}: {}", chunk == 0 ? 0 : chunk - 1, e.getDescription().cStr()),
                 chunk_at));
      return {};
    }
    return piece;
  }
};

RecordingReader::RecordingReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordingReader::RecordingReader(RecordingReader&&) noexcept = default;
RecordingReader& RecordingReader::operator=(RecordingReader&&) noexcept = default;
RecordingReader::~RecordingReader() = default;

const Header& RecordingReader::header() const { return state_->header; }
std::span<const Event> RecordingReader::next() { return state_->next(); }
std::uint64_t RecordingReader::first_event() const { return state_->piece_first; }
const Ending& RecordingReader::ending() const { return state_->ending; }

std::expected<RecordingReader, std::string> RecordingReader::over(
    std::span<const std::uint8_t> bytes) {
  auto state = std::make_unique<State>();
  state->source = std::make_unique<ByteSource>(bytes);
  if (auto started = state->start(); !started) return std::unexpected(std::move(started.error()));
  return RecordingReader(std::move(state));
}

std::expected<RecordingReader, std::string> RecordingReader::open(const std::string& path,
                                                                  std::stop_token stop) {
  auto fd = tav_os::open_input(path, stop);
  if (!fd) return std::unexpected(fd.error().display());
  auto state = std::make_unique<State>();
  state->source = std::make_unique<FileSource>(std::move(*fd), std::move(stop));
  if (auto started = state->start(); !started) {
    return std::unexpected(fmt::format("{}: {}", path, started.error()));
  }
  return RecordingReader(std::move(state));
}

namespace {

[[nodiscard]] std::expected<Recording, std::string> read_whole(
    std::expected<RecordingReader, std::string> reader) {
  if (!reader) return std::unexpected(std::move(reader.error()));
  Recording recording;
  recording.header = reader->header();
  for (auto piece = reader->next(); !piece.empty(); piece = reader->next()) {
    recording.events.insert(recording.events.end(), std::make_move_iterator(piece.begin()),
                            std::make_move_iterator(piece.end()));
  }
  recording.ending = reader->ending();
  return recording;
}

}  // namespace

std::expected<Recording, std::string> read_recording(std::span<const std::uint8_t> bytes) {
  return read_whole(RecordingReader::over(bytes));
}

std::expected<Recording, std::string> read_recording_file(const std::string& path,
                                                          std::stop_token stop) {
  return read_whole(RecordingReader::open(path, std::move(stop)));
}

}  // namespace tav_record
