// SharedBytes: a byte string that either owns its bytes or shares a larger
// buffer kept alive with it (the message a package was read from), so that
// records can hold large byte fields without copying them out of the message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tav_package {

// A value type: copies are independent and equal bytes compare equal
// whichever storage holds them. Copying a shared string copies only the
// reference to its buffer. Reading never copies and never writes, so any
// number of threads may read one string (or copies of it) at once. The
// bytes of a shared buffer are never written: edit() is the one way to
// change them, and it first gives the string its own copy (once).
class SharedBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  SharedBytes() = default;
  SharedBytes(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {}  // NOLINT
  SharedBytes(std::initializer_list<std::uint8_t> bytes) : owned_(bytes) {}

  // `bytes` inside a buffer that `owner` keeps alive and that nobody writes
  // while an owner is alive. The whole buffer lives as long as the view
  // (or any copy of it) does. Without an owner nothing would keep the bytes
  // alive, so they are copied; an empty view keeps nothing alive either.
  static SharedBytes share(const std::shared_ptr<const void>& owner,
                           std::span<const std::uint8_t> bytes) {
    SharedBytes out;  // the one object returned, so that it is built in place
    if (bytes.empty()) return out;
    if (owner == nullptr) {
      out.owned_.assign(bytes.begin(), bytes.end());
    } else {
      out.owner_ = owner;
      out.view_ = bytes;
    }
    return out;
  }

  const std::uint8_t* data() const { return owner_ ? view_.data() : owned_.data(); }
  std::size_t size() const { return owner_ ? view_.size() : owned_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT

  // Whether the bytes live in a shared buffer rather than in storage of
  // their own.
  bool shares_buffer() const { return owner_ != nullptr; }

  // The bytes as a vector of their own, for changing them; a shared string
  // is copied out of its buffer first, which it then no longer keeps alive.
  std::vector<std::uint8_t>& edit() {
    if (owner_) {
      owned_.assign(view_.begin(), view_.end());
      owner_.reset();
      view_ = {};
    }
    return owned_;
  }

  // Inserts [first, last) before `position`. The range may be these very
  // bytes: it is copied before anything changes, since giving a shared
  // string its own copy can release the buffer the range points into, and
  // growing owned bytes moves them.
  template <typename InputIt>
  void insert(const_iterator position, InputIt first, InputIt last) {
    const auto offset = position - begin();
    std::vector<std::uint8_t> inserted(first, last);
    std::vector<std::uint8_t>& bytes = edit();
    bytes.insert(bytes.begin() + offset, inserted.begin(), inserted.end());
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.span(), b.span());
  }
  friend bool operator==(const SharedBytes& a, const std::vector<std::uint8_t>& b) {
    return std::ranges::equal(a.span(), b);
  }

 private:
  // Invariant: owner_ is set exactly while view_ is a non-empty view of the
  // buffer it keeps alive; otherwise the bytes are owned_ and view_ is empty.
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

}  // namespace tav_package
