// InlineVector: a vector whose first few elements live inside it, so that a
// record holding a short list (a tile's segments: two in most packages) costs
// no allocation of its own. A package has thousands of tiles, and an
// allocation per tile cost more than reading the tile.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tav_package {

// Contiguous like std::vector (data(), spans, ranges); the first N elements
// are held in place, and a list that grows past N moves to the heap for good.
// Every slot always holds a live element: slots past the size hold default
// ones, so an element removed releases what it held (a shared buffer) at once.
template <typename T, std::size_t N>
class InlineVector {
  static_assert(N > 0);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& item : items) push_back(item);
  }
  InlineVector(const InlineVector&) = default;
  InlineVector& operator=(const InlineVector&) = default;
  // A moved-from list is empty, as a moved-from std::vector is.
  InlineVector(InlineVector&& other) noexcept
      : inline_(std::move(other.inline_)),
        heap_(std::move(other.heap_)),
        size_(other.size_),
        on_heap_(other.on_heap_) {
    other.forget();
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      inline_ = std::move(other.inline_);
      heap_ = std::move(other.heap_);
      size_ = other.size_;
      on_heap_ = other.on_heap_;
      other.forget();
    }
    return *this;
  }
  ~InlineVector() = default;

  T* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  const T* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  std::size_t size() const { return on_heap_ ? heap_.size() : size_; }
  bool empty() const { return size() == 0; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void reserve(std::size_t count) {
    if (on_heap_) {
      heap_.reserve(count);
    } else if (count > N) {
      move_to_heap(count);
    }
  }

  // The element is made before anything moves, so the arguments may refer
  // to elements of this very list.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if constexpr (std::is_nothrow_constructible_v<T, Args...>) {
      // The free slot's default element is replaced in place: nothing can
      // fail between the two steps, and no argument can be that element.
      if (!on_heap_ && size_ < N) {
        T* slot = &inline_[size_];
        std::destroy_at(slot);
        std::construct_at(slot, std::forward<Args>(args)...);
        ++size_;
        return *slot;
      }
    }
    T item(std::forward<Args>(args)...);
    if (!on_heap_ && size_ < N) {
      inline_[size_] = std::move(item);
      return inline_[size_++];
    }
    if (!on_heap_) move_to_heap(2 * N);
    return heap_.emplace_back(std::move(item));
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }

  void pop_back() {
    if (on_heap_) {
      heap_.pop_back();
    } else {
      inline_[--size_] = T{};
    }
  }
  void clear() {
    if (on_heap_) {
      heap_.clear();
    } else {
      while (size_ > 0) inline_[--size_] = T{};
    }
  }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::ranges::equal(a, b);
  }

 private:
  void move_to_heap(std::size_t capacity) {
    heap_.reserve(capacity);  // always more than the N in place
    for (std::size_t i = 0; i < size_; ++i) {
      heap_.push_back(std::move(inline_[i]));
      inline_[i] = T{};
    }
    size_ = 0;
    on_heap_ = true;
  }
  void forget() {
    for (T& slot : inline_) slot = T{};
    heap_.clear();
    size_ = 0;
    on_heap_ = false;
  }

  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::uint32_t size_ = 0;  // elements in place, while not on the heap
  bool on_heap_ = false;
};

}  // namespace tav_package
