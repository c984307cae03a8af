// Host data movement: the page table of a session's arena and the free
// functions that move a host call's bytes between caller strings and the
// arena (input copies, output poison, output capture), cut slice lists into
// batches and detect slices that share page memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <vector>

#include "tav_driver/driver_error.hpp"
#include "tav_package/application.hpp"

namespace tav_driver {

// Where one host page lies in the session's arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

// Page index to its place in the arena.
using HostPageTable = std::unordered_map<std::uint32_t, HostPageRange>;

// An output string under construction and how many output slices, counted
// from the start of the call's `outputs`, have been copied into it.
struct OutputAccumulator {
  std::vector<std::uint8_t> buffer;
  std::size_t count = 0;
};

// A run of slice indices [start, end).
struct HostIndexRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const HostIndexRange&, const HostIndexRange&) = default;
};

// What an output area holds before the card writes it.
inline constexpr std::uint8_t OUTPUT_POISON = 0xA5;

// The largest file_offset + size over `slices` (saturating), 0 when empty.
std::uint64_t host_data_size(std::span<const tav_package::HostSlice> slices);

// Invalid "{name} expects {n} bytes" unless `input` is exactly as long as the
// call's input slices need.
[[nodiscard]] std::expected<void, DriverError> validate_input(const tav_package::HostCall& call,
                                                              std::span<const std::uint8_t> input);

// Checks the input's length, then copies every input slice into its page.
[[nodiscard]] std::expected<void, DriverError> copy_input(std::span<std::uint8_t> storage,
                                                          const HostPageTable& pages,
                                                          const tav_package::HostCall& call,
                                                          std::span<const std::uint8_t> input);

// Copies one input slice into its page in one block copy.
[[nodiscard]] std::expected<void, DriverError> copy_input_slice(
    std::span<std::uint8_t> storage, const HostPageTable& pages,
    const tav_package::HostSlice& slice, std::span<const std::uint8_t> input);

// Fills every output area of the call with OUTPUT_POISON.
[[nodiscard]] std::expected<void, DriverError> poison_output(std::span<std::uint8_t> storage,
                                                             const HostPageTable& pages,
                                                             const tav_package::HostCall& call);

// Fences, then copies each slice of `slices` out of its page into
// `output.buffer` (never grown) and counts it in `output.count`.
[[nodiscard]] std::expected<void, DriverError> capture_output(
    std::span<const std::uint8_t> storage, const HostPageTable& pages,
    std::span<const tav_package::HostSlice> slices, OutputAccumulator& output);

// One range per batch end: [0, e0), [e0, e1), ...
std::vector<HostIndexRange> host_batch_ranges(std::span<const std::uint32_t> ends);

// Whether two slices of the call, inputs and outputs together, share at least
// one byte of the same page.
bool host_call_reuses_storage(const tav_package::HostCall& call);

}  // namespace tav_driver
