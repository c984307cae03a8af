// Moving a host call's bytes between caller strings and the session arena.
//
// Each slice moves in one block copy or fill, straight between the caller's
// string and the arena. A session only hands these functions page tables
// and slices that passed the package rules, but the functions are public, so
// every slice is also checked against its page, the arena and the caller's
// string: a broken table is refused instead of reaching outside memory.
#include "tav_driver/host_data.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>

namespace tav_driver {
namespace {

using tav_package::HostCall;
using tav_package::HostSlice;

// a + b into `sum`; false when the sum overflows.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

// The arena offset of `slice`, once its page is known and the slice lies
// inside both its page and the arena.
[[nodiscard]] std::expected<std::size_t, DriverError> arena_offset(std::size_t storage_size,
                                                                   const HostPageTable& pages,
                                                                   const HostSlice& slice,
                                                                   const char* missing_message) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::invalid(missing_message));
  const HostPageRange& range = page->second;
  std::uint64_t slice_end = 0;
  std::uint64_t page_end = 0;
  if (!checked_add(slice.page_offset, slice.size, slice_end) || slice_end > range.size ||
      !checked_add(range.offset, range.size, page_end) || page_end > storage_size) {
    return std::unexpected(DriverError::invalid("host slice out of bounds"));
  }
  return range.offset + slice.page_offset;
}

// Whether [file_offset, file_offset + size) lies inside a string of `length`.
bool fits_string(const HostSlice& slice, std::size_t length) {
  std::uint64_t end = 0;
  return checked_add(slice.file_offset, slice.size, end) && end <= length;
}

}  // namespace

std::uint64_t host_data_size(std::span<const HostSlice> slices) {
  std::uint64_t size = 0;
  for (const HostSlice& slice : slices) {
    std::uint64_t end = 0;
    if (!checked_add(slice.file_offset, slice.size, end)) {
      end = std::numeric_limits<std::uint64_t>::max();
    }
    if (end > size) size = end;
  }
  return size;
}

std::expected<void, DriverError> validate_input(const HostCall& call,
                                                std::span<const std::uint8_t> input) {
  const std::uint64_t expected = host_data_size(call.inputs);
  if (input.size() == expected) return {};
  return std::unexpected(
      DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
}

std::expected<void, DriverError> copy_input(std::span<std::uint8_t> storage,
                                            const HostPageTable& pages, const HostCall& call,
                                            std::span<const std::uint8_t> input) {
  if (auto valid = validate_input(call, input); !valid) return valid;
  for (const HostSlice& slice : call.inputs) {
    if (auto copied = copy_input_slice(storage, pages, slice, input); !copied) return copied;
  }
  return {};
}

std::expected<void, DriverError> copy_input_slice(std::span<std::uint8_t> storage,
                                                  const HostPageTable& pages,
                                                  const HostSlice& slice,
                                                  std::span<const std::uint8_t> input) {
  const auto destination = arena_offset(storage.size(), pages, slice, "missing input page");
  if (!destination) return std::unexpected(destination.error());
  if (!fits_string(slice, input.size())) {
    return std::unexpected(DriverError::invalid("host slice out of bounds"));
  }
  if (slice.size != 0) {
    std::memcpy(storage.data() + *destination, input.data() + slice.file_offset, slice.size);
  }
  return {};
}

std::expected<void, DriverError> poison_output(std::span<std::uint8_t> storage,
                                               const HostPageTable& pages, const HostCall& call) {
  for (const HostSlice& slice : call.outputs) {
    const auto destination = arena_offset(storage.size(), pages, slice, "missing output page");
    if (!destination) return std::unexpected(destination.error());
    if (slice.size != 0) std::memset(storage.data() + *destination, OUTPUT_POISON, slice.size);
  }
  return {};
}

std::expected<void, DriverError> capture_output(std::span<const std::uint8_t> storage,
                                                const HostPageTable& pages,
                                                std::span<const HostSlice> slices,
                                                OutputAccumulator& output) {
  // The card wrote these pages before it cleared the mark the caller just
  // observed; no page read may be performed ahead of that observation.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (const HostSlice& slice : slices) {
    const auto source = arena_offset(storage.size(), pages, slice, "missing output page");
    if (!source) return std::unexpected(source.error());
    if (!fits_string(slice, output.buffer.size())) {
      return std::unexpected(DriverError::invalid("host slice out of bounds"));
    }
    if (slice.size != 0) {
      std::memcpy(output.buffer.data() + slice.file_offset, storage.data() + *source, slice.size);
    }
    ++output.count;
  }
  return {};
}

std::vector<HostIndexRange> host_batch_ranges(std::span<const std::uint32_t> ends) {
  std::vector<HostIndexRange> ranges;
  ranges.reserve(ends.size());
  std::size_t start = 0;
  for (const std::uint32_t end : ends) {
    ranges.push_back(HostIndexRange{start, end});
    start = end;
  }
  return ranges;
}

bool host_call_reuses_storage(const HostCall& call) {
  struct Claimed {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Claimed> claimed;
  claimed.reserve(call.inputs.size() + call.outputs.size());
  const auto overlaps_earlier = [&claimed](const HostSlice& slice) {
    std::uint64_t end = 0;
    if (!checked_add(slice.page_offset, slice.size, end)) {
      end = std::numeric_limits<std::uint64_t>::max();
    }
    bool overlaps = false;
    for (const Claimed& earlier : claimed) {
      if (earlier.page == slice.page && slice.page_offset < earlier.end && earlier.start < end) {
        overlaps = true;
        break;
      }
    }
    claimed.push_back(Claimed{slice.page, slice.page_offset, end});
    return overlaps;
  };
  for (const HostSlice& slice : call.inputs) {
    if (overlaps_earlier(slice)) return true;
  }
  for (const HostSlice& slice : call.outputs) {
    if (overlaps_earlier(slice)) return true;
  }
  return false;
}

}  // namespace tav_driver
