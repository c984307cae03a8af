// Encoding, decoding, finding and placing the host exchange descriptor.
// Descriptor bytes come from tile memory, so the decoder treats them as
// untrusted: every count is checked against the bytes that remain before
// anything is allocated for it.
#include "tav_emulator/host_descriptor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "tav_driver/loader.hpp"

namespace tav_emulator {
namespace {

using tav_package::HostCall;
using tav_package::HostExchange;
using tav_package::HostSlice;

// One encoded slice is 4 + 8 + 8 + 8 bytes. Reader::slices uses this size to bound a slice count
// before allocating.
constexpr std::size_t SLICE_SIZE = 28;  // page u32, page_offset u64, file_offset u64, size u64

// FNV-1a, 32 bits: enough to tell a descriptor from code bytes that happen
// to start with the magic.
std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  // FNV-1a works by XOR-ing each byte into the hash and then multiplying by the prime. Only the
  // body after the header is hashed.
  std::uint32_t hash = 0x811C9DC5u;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x01000193u;
  }
  return hash;
}

// Appends little-endian fields to a growing byte vector. Texts and lists are written with a u32
// count first, so sizes above 32 bits would be truncated.
class Writer {
 public:
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void slices(const std::vector<HostSlice>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const HostSlice& s : list) {
      u32(s.page);
      u64(s.page_offset);
      u64(s.file_offset);
      u64(s.size);
    }
  }
  void ends(const std::vector<std::uint32_t>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const std::uint32_t e : list) u32(e);
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A cursor over a span. Every read checks the bytes that remain first, and returns false without
// advancing rather than reading past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool u32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (remaining() < 8) return false;
    v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 8;
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t length = 0;
    // The length is checked against the remaining bytes before anything is copied, so a forged
    // length cannot read beyond the span.
    if (!u32(length) || remaining() < length) return false;
    s.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
             bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
    at_ += length;
    return true;
  }
  bool slices(std::vector<HostSlice>& list) {
    std::uint32_t count = 0;
    // Dividing the remaining bytes instead of multiplying the count cannot overflow. Example: with
    // 60 bytes left at most 2 slices fit, so a count of 3 fails before resize allocates anything.
    if (!u32(count) || remaining() / SLICE_SIZE < count) return false;
    list.resize(count);
    for (HostSlice& s : list) {
      if (!u32(s.page) || !u64(s.page_offset) || !u64(s.file_offset) || !u64(s.size)) return false;
    }
    return true;
  }
  bool ends(std::vector<std::uint32_t>& list) {
    std::uint32_t count = 0;
    // Same bound for batch ends, at 4 bytes each.
    if (!u32(count) || remaining() / 4 < count) return false;
    list.resize(count);
    for (std::uint32_t& e : list) {
      if (!u32(e)) return false;
    }
    return true;
  }
  // Cannot underflow, because at_ only advances after a remaining-bytes check.
  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Does no bounds check. Its callers read header fields only after the size has been checked
// against the header size.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

void store_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// True when a + b fits in 64 bits, using the GCC/Clang overflow builtin.
bool adds_up(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum);
}

// The checks the card needs before it indexes by a decoded call: batch ends
// inside the slice lists, slice ranges that do not wrap.
[[nodiscard]] std::expected<void, std::string> check_call(const HostCall& call) {
  // Both directions get the same check: their batch ends are validated against the number of
  // slices in that direction.
  for (const auto& [direction, ends, count] :
       {std::tuple{"input", &call.input_batch_ends, call.inputs.size()},
        std::tuple{"output", &call.output_batch_ends, call.outputs.size()}}) {
    if (auto ok = tav_package::validate_host_batch_ends(call.name, direction, *ends, count); !ok) {
      return std::unexpected(ok.error().display());
    }
  }
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const HostSlice& s : *list) {
      // Both ranges a slice describes, in the page and in the file, must end without wrapping.
      if (!adds_up(s.page_offset, s.size) || !adds_up(s.file_offset, s.size)) {
        return std::unexpected(fmt::format("call {} has a slice range that overflows", call.name));
      }
    }
  }
  return {};
}

}  // namespace

// Reserves a zeroed header and writes the body after it, then fills in the header. The checksum
// can only be computed once the whole body is written.
std::vector<std::uint8_t> encode_host_descriptor(const HostExchange& exchange) {
  Writer out;
  out.bytes().assign(HOST_DESCRIPTOR_HEADER_SIZE, 0);
  out.u32(exchange.command_page);
  out.u64(exchange.command_offset);
  for (const HostCall& call : exchange.calls) {
    out.text(call.name);
    out.u32(call.command);
    out.u32(call.phases);
    out.slices(call.inputs);
    out.slices(call.outputs);
    out.ends(call.input_batch_ends);
    out.ends(call.output_batch_ends);
  }
  std::vector<std::uint8_t>& bytes = out.bytes();
  std::ranges::copy(HOST_DESCRIPTOR_MAGIC, bytes.begin());
  // Nothing after this point resizes bytes; store_u32 writes in place, so this span over the body
  // stays valid.
  const auto body = std::span<const std::uint8_t>(bytes).subspan(HOST_DESCRIPTOR_HEADER_SIZE);
  store_u32(bytes, 8, HOST_DESCRIPTOR_VERSION);
  store_u32(bytes, 12, HOST_DESCRIPTOR_HEADER_SIZE);
  store_u32(bytes, 16, static_cast<std::uint32_t>(body.size()));
  store_u32(bytes, 20, checksum(body));
  store_u32(bytes, 24, static_cast<std::uint32_t>(exchange.calls.size()));
  // Moves the vector out of the writer instead of copying it.
  return std::move(bytes);
}

// The cheap checks run first: size, magic, version and header size. Then the declared body length
// must fit, and the checksum covers exactly that length. Bytes beyond it are allowed, which lets
// find_host_descriptor test a slice of larger memory.
bool is_host_descriptor(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HOST_DESCRIPTOR_HEADER_SIZE ||
      !std::equal(HOST_DESCRIPTOR_MAGIC.begin(), HOST_DESCRIPTOR_MAGIC.end(), bytes.begin())) {
    return false;
  }
  if (load_u32(bytes, 8) != HOST_DESCRIPTOR_VERSION ||
      load_u32(bytes, 12) != HOST_DESCRIPTOR_HEADER_SIZE) {
    return false;
  }
  const std::uint32_t length = load_u32(bytes, 16);
  // The earlier size check guarantees bytes.size() is at least the header size, so this
  // subtraction cannot wrap.
  if (bytes.size() - HOST_DESCRIPTOR_HEADER_SIZE < length) return false;
  return checksum(bytes.subspan(HOST_DESCRIPTOR_HEADER_SIZE, length)) == load_u32(bytes, 20);
}

std::expected<HostExchange, std::string> decode_host_descriptor(
    std::span<const std::uint8_t> bytes) {
  if (!is_host_descriptor(bytes)) {
    return std::unexpected(
        std::string("not a host exchange descriptor (magic, version, length "
                    "or checksum)"));
  }
  // The call count comes from the header and is bounded against the body's size below, before
  // anything is allocated for it.
  const std::uint32_t call_count = load_u32(bytes, 24);
  // The reader covers only the declared body, so trailing memory is ignored; unread bytes inside
  // the body are rejected at the end.
  Reader in(bytes.subspan(HOST_DESCRIPTOR_HEADER_SIZE, load_u32(bytes, 16)));
  HostExchange exchange;
  if (!in.u32(exchange.command_page) || !in.u64(exchange.command_offset)) {
    return std::unexpected(std::string("descriptor ends inside its command word location"));
  }
  // Each call takes at least 28 bytes (six counts, command and phases).
  if (in.remaining() / 28 < call_count) {
    return std::unexpected(fmt::format("descriptor too short for {} calls", call_count));
  }
  // Allocation happens only after the count has passed the minimum-size bound.
  exchange.calls.resize(call_count);
  for (std::uint32_t i = 0; i < call_count; ++i) {
    HostCall& call = exchange.calls[i];
    if (!in.text(call.name) || !in.u32(call.command) || !in.u32(call.phases) ||
        !in.slices(call.inputs) || !in.slices(call.outputs) || !in.ends(call.input_batch_ends) ||
        !in.ends(call.output_batch_ends)) {
      // Reports the zero-based index of the call being decoded when the bytes ran out.
      return std::unexpected(fmt::format("descriptor ends inside call {}", i));
    }
    if (auto ok = check_call(call); !ok) return std::unexpected(ok.error());
  }
  // A body with unread bytes left over is rejected, not ignored.
  if (in.remaining() != 0) {
    return std::unexpected(fmt::format("descriptor has {} bytes after its calls", in.remaining()));
  }
  return exchange;
}

// Tests every address that is a multiple of HOST_DESCRIPTOR_ALIGNMENT in absolute terms. For
// example, with alignment 16 and base 0x1004, first is 12, i.e. address 0x1010; when base is
// already aligned, the outer modulo makes first 0.
std::optional<FoundHostDescriptor> find_host_descriptor(std::span<const std::uint8_t> memory,
                                                        std::uint32_t base) {
  const std::size_t first =
      (HOST_DESCRIPTOR_ALIGNMENT - base % HOST_DESCRIPTOR_ALIGNMENT) % HOST_DESCRIPTOR_ALIGNMENT;
  for (std::size_t at = first; at + HOST_DESCRIPTOR_HEADER_SIZE <= memory.size();
       at += HOST_DESCRIPTOR_ALIGNMENT) {
    const auto rest = memory.subspan(at);
    if (!is_host_descriptor(rest)) continue;
    // The first match is returned even if decoding it fails; the found result then carries the
    // error rather than the scan moving on.
    return FoundHostDescriptor{static_cast<std::uint32_t>(base + at), decode_host_descriptor(rest)};
  }
  return std::nullopt;
}

std::expected<HostDescriptorPlacement, std::string> place_host_exchange_descriptor(
    tav_package::Application& app) {
  // The descriptor always goes on the last tile.
  if (app.tiles.empty()) return std::unexpected(std::string("application has no tiles"));
  tav_package::TileImage& tile = app.tiles.back();
  // The segment that ends highest grows to carry the descriptor, the way a
  // compiler appends a table to a tile's data; without segments it gets one.
  tav_package::Segment* highest = nullptr;
  // end starts at the secondary loader address, so the descriptor never lands below it even when
  // every segment ends lower.
  std::uint64_t end = tav_driver::SECONDARY_LOADER_ADDRESS;
  for (tav_package::Segment& segment : tile.segments) {
    const std::uint64_t segment_end = std::uint64_t{segment.address} + segment.memory_size;
    // The first segment is always taken. After that, a segment replaces it only by ending above
    // the highest end seen so far, which starts at the loader address.
    if (highest == nullptr || segment_end > end) {
      highest = &segment;
      end = std::max(end, segment_end);
    }
  }
  // Rounds end up to the alignment, e.g. with alignment 16 an end of 0x2005 becomes 0x2010.
  const std::uint64_t address =
      (end + HOST_DESCRIPTOR_ALIGNMENT - 1) / HOST_DESCRIPTOR_ALIGNMENT * HOST_DESCRIPTOR_ALIGNMENT;
  const std::vector<std::uint8_t> bytes = encode_host_descriptor(app.host_exchange);
  // The fit is checked before the tile is touched, so a failure leaves the application unchanged.
  if (address + bytes.size() > tav_driver::IMAGE_END_LIMIT) {
    return std::unexpected(
        fmt::format("host exchange descriptor of {} bytes does not fit on tile {} after 0x{:x}",
                    bytes.size(), tile.physical_tile, end));
  }
  // A tile without segments gets a new empty segment that starts at the descriptor's address.
  if (highest == nullptr) {
    tile.segments.emplace_back();
    highest = &tile.segments.back();
    highest->address = static_cast<std::uint32_t>(address);
  }
  // The segment's zero tail and the alignment gap become explicit zeros.
  const std::size_t at = static_cast<std::size_t>(address - highest->address);
  std::vector<std::uint8_t>& data = highest->data.edit();
  data.resize(at, 0);
  data.insert(data.end(), bytes.begin(), bytes.end());
  // After this the segment's memory size equals its stored data size, descriptor included.
  highest->memory_size = static_cast<std::uint32_t>(data.size());
  // The tile, the address and the byte count are returned so the caller can locate the descriptor.
  return HostDescriptorPlacement{tile.physical_tile, static_cast<std::uint32_t>(address),
                                 static_cast<std::uint32_t>(bytes.size())};
}

}  // namespace tav_emulator
