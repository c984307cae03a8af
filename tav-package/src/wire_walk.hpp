// Reading a message's words directly, as the general decoder reads them:
// the same bounds, encodings and traversal charges, but nothing is ever
// reported. Whatever a direct reader does not take as plainly well-formed
// makes it stand aside, and the general decoder then reads the same words
// and reports what it finds.
#pragma once

#include <capnp/common.h>
#include <capnp/schema.h>
#include <kj/array.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace tav_package::wire {

static_assert(std::endian::native == std::endian::little,
              "message words are read as little-endian integers");

// Where field `name` of `schema` sits: its offset in units of its own size
// (a data field) or its index (a pointer field). A direct reader reads fields
// as stored, which is right only for fields whose default is zero (a field
// with another default is stored XORed with it); `usable` turns false for
// any other field.
inline std::uint32_t field_offset(capnp::StructSchema schema, const char* name, bool& usable) {
  const auto field = schema.getFieldByName(name).getProto();
  if (!field.isSlot() || field.getSlot().getHadExplicitDefault()) usable = false;
  return field.getSlot().getOffset();
}

// A pointer word, as the wire format lays it out.
struct Pointer {
  std::uint64_t bits = 0;

  enum Kind : unsigned { STRUCT = 0, LIST = 1, FAR = 2, OTHER = 3 };
  Kind kind() const { return static_cast<Kind>(bits & 3); }
  bool null() const { return bits == 0; }
  // Struct and list pointers: words from the word after the pointer.
  std::int64_t offset() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)) >> 2;
  }
  // Struct pointers and the tag of a composite list.
  std::uint32_t data_words() const { return static_cast<std::uint16_t>(bits >> 32); }
  std::uint32_t pointer_count() const { return static_cast<std::uint16_t>(bits >> 48); }
  std::uint32_t tag_elements() const { return static_cast<std::uint32_t>(bits) >> 2; }
  // List pointers.
  unsigned element_size() const { return static_cast<unsigned>(bits >> 32) & 7; }
  std::uint32_t element_count() const { return static_cast<std::uint32_t>(bits >> 35); }
  // Far pointers.
  bool double_far() const { return (bits & 4) != 0; }
  std::uint32_t pad_position() const { return static_cast<std::uint32_t>(bits) >> 3; }
  std::uint32_t segment_id() const { return static_cast<std::uint32_t>(bits >> 32); }
};

constexpr unsigned BYTE_ELEMENTS = 2;
constexpr unsigned COMPOSITE_ELEMENTS = 7;

// A struct as the reader sees it: its words and the sizes of its sections.
// A field past the end of its section reads as zero, as for an older writer.
struct StructView {
  std::uint32_t segment = 0;
  std::size_t at = 0;  // first data word
  std::uint32_t data_words = 0;
  std::uint32_t pointers = 0;
  const unsigned char* words = nullptr;  // word `at` of `segment`, already bounds-checked
};

// A pointer followed: the pointer word that describes the object (itself, or
// its landing pad when far) and where the object's first word lies, not yet
// checked against its segment.
struct Followed {
  Pointer p;
  std::uint32_t segment = 0;
  std::int64_t target = 0;
};

// The elements of a composite list.
struct ListView {
  std::uint32_t segment = 0;
  std::size_t first = 0;  // first data word of element 0
  std::uint32_t count = 0;
  std::uint32_t data_words = 0;
  std::uint32_t pointers = 0;
  const unsigned char* words = nullptr;  // word `first` of `segment`

  StructView element(std::uint32_t i) const {
    const std::size_t offset = std::size_t{i} * (data_words + pointers);
    return {segment, first + offset, data_words, pointers, words + offset * sizeof(capnp::word)};
  }
};

class WireWalk {
 public:
  WireWalk(std::span<const kj::ArrayPtr<const capnp::word>> segments, std::uint64_t budget)
      : segments_(segments), budget_(budget) {}

  std::uint64_t charged() const { return charged_; }
  // From here on, at most `words` more may be charged.
  void limit_further(std::uint64_t words) {
    budget_ = words > ~std::uint64_t{0} - charged_ ? ~std::uint64_t{0} : charged_ + words;
  }

  // The 32-bit data field `index` of `s`.
  std::uint32_t u32(const StructView& s, std::uint32_t index) const {
    if ((std::size_t{index} + 1) * 4 > std::size_t{s.data_words} * 8) return 0;
    std::uint32_t value = 0;
    std::memcpy(&value, s.words + std::size_t{index} * 4, sizeof value);
    return value;
  }

  // The 16-bit data field `index` of `s`.
  std::uint16_t u16(const StructView& s, std::uint32_t index) const {
    if ((std::size_t{index} + 1) * 2 > std::size_t{s.data_words} * 8) return 0;
    std::uint16_t value = 0;
    std::memcpy(&value, s.words + std::size_t{index} * 2, sizeof value);
    return value;
  }

  // The bool data field `index` (a bit offset) of `s`.
  bool bit(const StructView& s, std::uint32_t index) const {
    if (std::size_t{index} >= std::size_t{s.data_words} * 64) return false;
    return ((s.words[index / 8] >> (index % 8)) & 1) != 0;
  }

  // The root struct, charged as the general decoder charges it: the root
  // pointer twice (once when the message is asked for its root, once when
  // that pointer is read), then the struct.
  bool root(StructView& out) {
    if (!charge(0, 0, 1) || !charge(0, 0, 1)) return false;
    const std::optional<Followed> f = follow(0, 0, Pointer{word(0, 0)});
    if (!f || f->p.null() || f->p.kind() != Pointer::STRUCT) return false;
    const Pointer& p = f->p;
    if (!charge(f->segment, f->target, std::uint64_t{p.data_words()} + p.pointer_count())) {
      return false;
    }
    const auto at = static_cast<std::size_t>(f->target);
    out = {f->segment, at, p.data_words(), p.pointer_count(), bytes(f->segment, at)};
    return true;
  }

  // A byte list (text or data) below pointer `index` of `s`: charged, and
  // its bytes when `out` is given. A null pointer is the empty list.
  bool bytes_field(const StructView& s, std::uint32_t index, std::span<const std::uint8_t>* out) {
    const std::optional<Followed> f = pointer_field(s, index);
    if (!f) return false;
    if (f->p.null()) {
      if (out != nullptr) *out = {};
      return true;
    }
    if (f->p.kind() != Pointer::LIST || f->p.element_size() != BYTE_ELEMENTS) return false;
    const std::uint32_t count = f->p.element_count();
    if (!charge(f->segment, f->target, (std::uint64_t{count} + 7) / 8)) return false;
    if (out != nullptr) *out = {bytes(f->segment, static_cast<std::size_t>(f->target)), count};
    return true;
  }

  // A text below pointer `index` of `s`, without its closing NUL; a null
  // pointer is the empty text. A text that does not end in NUL is the
  // general decoder's to report.
  bool text_field(const StructView& s, std::uint32_t index, std::string_view& out) {
    std::span<const std::uint8_t> stored;
    if (!bytes_field(s, index, &stored)) return false;
    if (stored.data() == nullptr) {
      out = {};
      return true;
    }
    if (stored.empty() || stored.back() != 0) return false;
    out = {reinterpret_cast<const char*>(stored.data()), stored.size() - 1};
    return true;
  }

  // A composite list below pointer `index` of `s`. A null pointer is the empty list.
  bool list_field(const StructView& s, std::uint32_t index, ListView& out) {
    const std::optional<Followed> f = pointer_field(s, index);
    if (!f) return false;
    if (f->p.null()) {
      out = {};
      return true;
    }
    if (f->p.kind() != Pointer::LIST || f->p.element_size() != COMPOSITE_ELEMENTS) return false;
    const std::uint64_t words = f->p.element_count();
    if (!charge(f->segment, f->target, words + 1)) return false;  // the tag and the elements
    const auto first = static_cast<std::size_t>(f->target) + 1;
    const Pointer tag{word(f->segment, first - 1)};
    if (tag.kind() != Pointer::STRUCT) return false;
    const std::uint64_t per_element = std::uint64_t{tag.data_words()} + tag.pointer_count();
    // Zero-sized elements are charged apart by the general decoder; no writer makes them.
    if (per_element == 0 || std::uint64_t{tag.tag_elements()} * per_element > words) return false;
    out = ListView{.segment = f->segment,
                   .first = first,
                   .count = tag.tag_elements(),
                   .data_words = tag.data_words(),
                   .pointers = tag.pointer_count(),
                   .words = bytes(f->segment, first)};
    return true;
  }

 private:
  const unsigned char* bytes(std::uint32_t segment, std::size_t at) const {
    return reinterpret_cast<const unsigned char*>(segments_[segment].begin() + at);
  }
  static std::uint64_t load_word(const unsigned char* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  std::uint64_t word(std::uint32_t segment, std::size_t at) const {
    return load_word(bytes(segment, at));
  }

  // Words [at, at + count) lie in `segment` and the budget covers them.
  bool charge(std::uint32_t segment, std::int64_t at, std::uint64_t count) {
    const auto size = static_cast<std::uint64_t>(segments_[segment].size());
    const auto first = static_cast<std::uint64_t>(at);  // a negative `at` wraps past any size
    if (first > size || count > size - first || count > budget_ - charged_) {
      return false;
    }
    charged_ += count;
    return true;
  }

  // Pointer `p`, which lies at word `at` of `segment`, followed; nullopt
  // where the general decoder would have to judge it.
  std::optional<Followed> follow(std::uint32_t segment, std::size_t at, Pointer p) {
    if (p.null()) return Followed{p, segment, 0};
    if (p.kind() == Pointer::OTHER) return std::nullopt;
    if (p.kind() != Pointer::FAR) {
      return Followed{p, segment, static_cast<std::int64_t>(at) + 1 + p.offset()};
    }
    if (p.double_far() || p.segment_id() >= segments_.size()) return std::nullopt;
    const std::size_t pad = p.pad_position();
    if (!charge(p.segment_id(), static_cast<std::int64_t>(pad), 1)) return std::nullopt;
    const Pointer landing{word(p.segment_id(), pad)};
    if (landing.null() || landing.kind() == Pointer::FAR || landing.kind() == Pointer::OTHER) {
      return std::nullopt;
    }
    return Followed{landing, p.segment_id(), static_cast<std::int64_t>(pad) + 1 + landing.offset()};
  }

  // Pointer `index` of `s`; one past the pointer section reads as null.
  std::optional<Followed> pointer_field(const StructView& s, std::uint32_t index) {
    if (index >= s.pointers) return Followed{};
    const std::size_t word_index = std::size_t{s.data_words} + index;
    return follow(s.segment, s.at + word_index,
                  Pointer{load_word(s.words + word_index * sizeof(capnp::word))});
  }

  std::span<const kj::ArrayPtr<const capnp::word>> segments_;
  std::uint64_t budget_;
  std::uint64_t charged_ = 0;
};

}  // namespace tav_package::wire
