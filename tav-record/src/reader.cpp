// The recording reader: framing, header, chunks and the order of events.
#include "tav_record/reader.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <kj/exception.h>
#include <map>
#include <set>

#include "codec.hpp"
#include "host_memory.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"

namespace tav_record {
namespace {

// Cap'n Proto's own limit on segments in one stream message.
constexpr std::uint32_t MAX_SEGMENTS = 512;

// The words one framed message takes, read from its segment table; nullopt
// when the table or the segments run past `available` words.
std::optional<std::size_t> framed_words(kj::ArrayPtr<const capnp::word> words) {
  if (words.size() == 0) return std::nullopt;
  std::uint8_t first[8];
  std::memcpy(first, words.begin(), 8);
  const std::span<const std::uint8_t> head(first, 8);
  const std::uint64_t segments = std::uint64_t{detail::le32(head, 0)} + 1;
  if (segments > MAX_SEGMENTS) return 0;  // malformed, not short
  const std::size_t table_words = static_cast<std::size_t>((segments / 2) + 1);
  if (table_words > words.size()) return std::nullopt;
  const auto* table = reinterpret_cast<const std::uint8_t*>(words.begin());
  const std::span<const std::uint8_t> sizes(table, table_words * 8);
  std::size_t total = table_words;
  for (std::uint64_t s = 0; s < segments; ++s) {
    total += detail::le32(sizes, 4 + 4 * s);
    if (total > words.size()) return std::nullopt;
  }
  return total;
}

capnp::ReaderOptions options_for(std::size_t words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = words + 1;
  return options;
}

// The order of events: what must have happened before each one can.
class Sequence {
 public:
  std::optional<std::string> check(const Event& event) {
    const std::string fault = std::visit([&](const auto& e) { return step(e); }, event);
    previous_ = event.index();
    if (fault.empty()) return std::nullopt;
    return fault;
  }

 private:
  static std::string errors(std::int32_t result, std::int32_t error) {
    if (result < -1) return "a result below -1";
    if ((result == -1) != (error != 0)) return "an error that does not match its result";
    return {};
  }
  std::string step(const OpenEvent& e) {
    if (auto f = errors(e.result < 0 ? -1 : 0, e.error); !f.empty()) return f;
    if (e.result >= 0) fds_.insert(e.result);
    return {};
  }
  std::string step(const MapEvent& e) {
    if (!fds_.contains(e.fd)) return "a mapping of a descriptor that is not open";
    if (e.mapped == (e.error != 0)) return "an error that does not match its result";
    if (e.mapped) mapped_ = true;
    return {};
  }
  std::string step(const UnmapEvent& e) {
    if (!mapped_) return "an unmapping with no window mapped";
    if (auto f = errors(e.result, e.error); !f.empty()) return f;
    if (e.result == 0) mapped_ = false;
    return {};
  }
  std::string step(const CloseEvent& e) {
    if (!fds_.contains(e.fd)) return "a close of a descriptor that is not open";
    if (auto f = errors(e.result, e.error); !f.empty()) return f;
    fds_.erase(e.fd);
    return {};
  }
  std::string step(const RequestEvent& e) {
    if (!fds_.contains(e.fd)) return "a request on a descriptor that is not open";
    if (auto f = errors(e.result, e.error); !f.empty()) return f;
    const std::size_t size = detail::record_size(e.number);
    const std::size_t short_size = e.number == tav_driver::REQUEST_ICU_MAILBOX
                                       ? sizeof(tav_driver::MailboxArgument)
                                       : size;
    for (const auto* record : {&e.sent, &e.returned}) {
      if (!record->empty() && record->size() != size && record->size() != short_size) {
        return fmt::format("a {} record of {} bytes", request_label(e.number), record->size());
      }
    }
    if (e.result != 0) return {};
    if (e.number == tav_driver::REQUEST_ATTACH_BUFFER) {
      if (e.sent.size() != size) {
        return fmt::format("an attach-buffer record of {} bytes", e.sent.size());
      }
      const std::uint32_t size_field = detail::le32(e.sent, 4);
      if (size_field == 0) return "an attached buffer of no bytes";
      buffers_[detail::le32(e.sent, 0)] = size_field;
    } else if (e.number == tav_driver::REQUEST_DETACH_BUFFER) {
      buffers_.erase(static_cast<std::uint32_t>(e.argument));
    } else if (e.number == tav_driver::REQUEST_DETACH_ALL_BUFFERS) {
      buffers_.clear();
    }
    return {};
  }
  // A register access the window cannot take (none mapped, outside it,
  // misaligned) is the host's fault to judge, not the file's.
  std::string step(const ReadEvent&) { return {}; }
  std::string step(const WriteEvent&) { return {}; }
  std::string step(const PollEvent&) { return {}; }
  std::string step(const NowEvent&) { return {}; }
  std::string step(const SleepEvent&) { return {}; }
  std::string step(const DigestEvent& e) {
    if (previous_ != index_of<WriteEvent>() && previous_ != index_of<DigestEvent>()) {
      return "a digest that follows no signal to the card";
    }
    if (!e.kept.empty() && !e.keeps_slot_table() &&
        !(e.keeps_whole_range() && e.length <= MAX_KEPT_RANGE)) {
      return fmt::format("{} bytes kept of a digest of bytes [{}, {})", e.kept.size(), e.offset,
                         e.offset + e.length);
    }
    return region(e.buffer, e.offset, e.length, "digest");
  }
  std::string step(const PageWriteEvent& e) {
    if (previous_ != index_of<ReadEvent>() && previous_ != index_of<PageWriteEvent>()) {
      return "a card write that follows no register read";
    }
    if (e.bytes.empty()) return "a card write of no bytes";
    return region(e.buffer, e.offset, e.bytes.size(), "card write");
  }

  std::string region(std::uint32_t buffer, std::uint64_t offset, std::uint64_t length,
                     std::string_view what) const {
    const auto found = buffers_.find(buffer);
    if (found == buffers_.end()) return fmt::format("a {} to buffer {}, not attached", what, buffer);
    if (offset > found->second || length > found->second - offset) {
      return fmt::format("a {} beyond the {} bytes of buffer {}", what, found->second, buffer);
    }
    return {};
  }

  template <class T>
  static constexpr std::size_t index_of() {
    return Event(T{}).index();
  }

  std::set<std::int32_t> fds_;
  bool mapped_ = false;
  std::map<std::uint32_t, std::uint64_t> buffers_;
  std::size_t previous_ = std::variant_npos;
};

std::expected<Header, std::string> read_header(schema::Header::Reader in) {
  if (in.getMagic() != kj::StringPtr(MAGIC)) return std::unexpected("not a recording");
  if (in.getFormatVersion() != FORMAT_VERSION) {
    return std::unexpected(
        fmt::format("recording format version {} is not supported (this reader reads version {})",
                    in.getFormatVersion(), FORMAT_VERSION));
  }
  Header header;
  header.format_version = in.getFormatVersion();
  header.runtime_version = in.getRuntimeVersion();
  header.device_node = in.getDeviceNode();
  if (in.getHasPackage()) header.package_digest = in.getPackageDigest();
  return header;
}

}  // namespace

std::expected<Recording, std::string> read_recording(std::span<const std::uint8_t> bytes) {
  // Messages are read in place from a word-aligned copy of the file.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / 8);
  if (words.size() > 0) std::memcpy(words.begin(), bytes.data(), words.size() * 8);
  const bool ragged = bytes.size() % 8 != 0;
  kj::ArrayPtr<const capnp::word> rest = words.asPtr();

  Recording recording;
  Sequence sequence;
  try {
    {
      const auto size = framed_words(rest);
      if (!size) return std::unexpected("the file ends inside the recording's header");
      if (*size == 0) return std::unexpected("not a recording");
      capnp::FlatArrayMessageReader message(rest.slice(0, *size), options_for(*size));
      auto header = read_header(message.getRoot<schema::Header>());
      if (!header) return std::unexpected(std::move(header.error()));
      recording.header = std::move(*header);
      rest = rest.slice(*size, rest.size());
    }
    for (std::size_t chunk = 0; rest.size() > 0; ++chunk) {
      const auto size = framed_words(rest);
      if (!size) {
        recording.cut_short = fmt::format("the file ends inside chunk {}, after event {}", chunk,
                                          recording.events.size());
        return recording;
      }
      if (*size == 0) return std::unexpected(fmt::format("chunk {}: malformed framing", chunk));
      capnp::FlatArrayMessageReader message(rest.slice(0, *size), options_for(*size));
      const auto root = message.getRoot<schema::Chunk>();
      if (root.getFirstEvent() != recording.events.size()) {
        return std::unexpected(fmt::format("chunk {} starts at event {}, not at event {}", chunk,
                                           root.getFirstEvent(), recording.events.size()));
      }
      for (const auto in : root.getEvents()) {
        const std::size_t position = recording.events.size();
        auto event = detail::decode(in);
        if (!event) return std::unexpected(fmt::format("event {}: {}", position, event.error()));
        if (auto fault = sequence.check(*event)) {
          return std::unexpected(fmt::format("event {}: {}", position, *fault));
        }
        recording.events.push_back(std::move(*event));
      }
      rest = rest.slice(*size, rest.size());
    }
  } catch (const kj::Exception& e) {
    return std::unexpected(
        fmt::format("malformed recording after event {}: {}", recording.events.size(),
                    e.getDescription().cStr()));
  }
  if (ragged) {
    recording.cut_short =
        fmt::format("the file ends inside a chunk, after event {}", recording.events.size());
  }
  return recording;
}

std::expected<Recording, std::string> read_recording_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  struct stat status {};
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (::fstat(fd, &status) != 0) {
    error = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    error = "not a regular file";
  } else {
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = std::strerror(errno);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(fmt::format("{}: {}", path, error));
  auto recording = read_recording(bytes);
  if (!recording) return std::unexpected(fmt::format("{}: {}", path, recording.error()));
  return recording;
}

}  // namespace tav_record
