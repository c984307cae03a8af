// Memory pages: the system's page size, the huge-page size the project asks
// the kernel for, reserved address space, the advice it gives on anonymous
// memory (use huge pages; fault these pages in now; take them back) and
// whether pages are mapped at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

namespace tav_os {

// The transparent huge page size of the machines the project runs on.
inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// The system's page size, asked once per process (4096 if it will not say).
std::size_t page_size();

// `size` rounded up to whole pages; the caller keeps `size` a page below
// the largest size_t.
std::size_t whole_pages(std::size_t size);

// Asks for transparent huge pages on the whole huge pages inside
// [data, data + size). Only a hint: nothing depends on it taking effect.
void prefer_huge_pages(const void* data, std::size_t size);

// Faults in, writable, every page under [data, data + size) in one request
// rather than one fault per page. 0, or the errno of the request: EINVAL
// where the kernel predates the request (Linux 5.14), ENOMEM or EAGAIN when
// memory is short.
[[nodiscard]] int populate_write(void* data, std::size_t size);

// Gives the pages of [data, data + size) back to the system (`data` on a
// page boundary; the last page counts whole): private anonymous pages read
// as zero afterwards and hold no memory until written again. 0, or the
// errno of the request.
[[nodiscard]] int discard_pages(void* data, std::size_t size);

// Whether every page under [data, data + size) is mapped in this process;
// false for an empty or wrapping range.
bool pages_mapped(const void* data, std::size_t size);

// Address space for private anonymous memory, readable and writable, whose
// pages come (as zeros) only when first written and count against no
// commit limit until then. Unmapped when destroyed.
class ReservedPages {
 public:
  // Huge pages: left to the kernel's policy, or kept off where a huge page
  // would bring in memory around the bytes written.
  enum class HugePages : std::uint8_t { Allowed, Avoided };

  // `size` bytes (whole pages), or the errno of the mapping.
  [[nodiscard]] static std::expected<ReservedPages, int> reserve(
      std::size_t size, HugePages huge = HugePages::Allowed);

  ReservedPages() = default;
  ReservedPages(ReservedPages&& other) noexcept;
  ReservedPages& operator=(ReservedPages&& other) noexcept;
  ReservedPages(const ReservedPages&) = delete;
  ReservedPages& operator=(const ReservedPages&) = delete;
  ~ReservedPages();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  ReservedPages(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tav_os
