// The emulated card's host call results: a deterministic function of the
// call's command, its invocation number and its input, so tests predict
// every output byte.
#include <algorithm>

#include "tav_driver/host_data.hpp"
#include "tav_emulator/host_model.hpp"

namespace tav_emulator {
namespace {

std::uint32_t output_key(std::uint32_t command, std::uint32_t invocation) {
  return command * 0x9E3779B1u + invocation * 0x85EBCA77u;
}

}  // namespace

std::uint8_t host_output_byte(std::uint32_t command, std::uint32_t invocation,
                              std::span<const std::uint8_t> input, std::uint64_t position) {
  const std::uint32_t key = output_key(command, invocation);
  const std::uint8_t in = input.empty() ? 0 : input[position % input.size()];
  const auto mixed = static_cast<std::uint8_t>(key >> (8 * (position % 4)));
  return static_cast<std::uint8_t>(in ^ mixed ^ static_cast<std::uint8_t>(position % 251));
}

void fill_host_output(std::uint32_t command, std::uint32_t invocation,
                      std::span<const std::uint8_t> input, std::uint64_t first,
                      std::span<std::uint8_t> out) {
  // The same function as host_output_byte, with running counters in place
  // of three divisions per byte.
  const std::uint32_t key = output_key(command, invocation);
  const std::size_t length = input.size();
  std::size_t in_at = length == 0 ? 0 : first % length;
  std::uint32_t mod251 = static_cast<std::uint32_t>(first % 251);
  std::uint32_t lane = static_cast<std::uint32_t>(first % 4);
  for (std::uint8_t& byte : out) {
    const std::uint8_t in = length == 0 ? 0 : input[in_at];
    byte = static_cast<std::uint8_t>(in ^ static_cast<std::uint8_t>(key >> (8 * lane)) ^ mod251);
    if (length != 0 && ++in_at == length) in_at = 0;
    if (++mod251 == 251) mod251 = 0;
    lane = (lane + 1) & 3;
  }
}

std::vector<std::uint8_t> card_input(const tav_package::HostCall& call,
                                     std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> held(tav_driver::host_data_size(call.inputs), 0);
  for (const tav_package::HostSlice& slice : call.inputs) {
    if (slice.file_offset + slice.size > input.size()) continue;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), slice.size,
                held.begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
  }
  return held;
}

std::vector<std::uint8_t> predict_host_output(const tav_package::HostCall& call,
                                              std::span<const std::uint8_t> input,
                                              std::uint32_t invocation) {
  const std::vector<std::uint8_t> held = card_input(call, input);
  std::vector<std::uint8_t> output(tav_driver::host_data_size(call.outputs), 0);
  for (const tav_package::HostSlice& slice : call.outputs) {
    fill_host_output(call.command, invocation, held, slice.file_offset,
                     std::span<std::uint8_t>(output).subspan(slice.file_offset, slice.size));
  }
  return output;
}

}  // namespace tav_emulator
