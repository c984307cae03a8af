// The emulated card's host call results: a deterministic function of the
// call's command, its invocation number and its input, so tests predict
// every output byte.
#include <algorithm>
#include <array>
#include <cstring>

#include "tav_driver/host_data.hpp"
#include "tav_emulator/host_model.hpp"

namespace tav_emulator {
namespace {

// The mask (key byte XOR position mod 251) repeats every 4 * 251 bytes.
constexpr std::size_t RAMP = 251;
constexpr std::size_t PERIOD = 4 * RAMP;
// The mask is laid out over several periods, so that a block starting at
// any phase of the period still runs for at least three of them.
constexpr std::size_t MASK_BYTES = 4 * PERIOD;
// An input shorter than this is repeated into a run of at least this many
// bytes, so that the blocks stay long however short the input.
constexpr std::size_t SHORT_INPUT = 2048;
constexpr std::size_t RUN_BYTES = 2 * SHORT_INPUT;
// Below this many output bytes, setting up the mask costs more than the
// blocks save: the bytes are computed one by one.
constexpr std::size_t BLOCKS_FROM = 2 * PERIOD;

// position mod 251 for every position of the mask: the same for every call.
constexpr std::array<std::uint8_t, MASK_BYTES> RAMP_BYTES = [] {
  std::array<std::uint8_t, MASK_BYTES> ramp{};
  for (std::size_t i = 0; i < MASK_BYTES; ++i) ramp[i] = static_cast<std::uint8_t>(i % RAMP);
  return ramp;
}();

std::uint32_t output_key(std::uint32_t command, std::uint32_t invocation) {
  return command * 0x9E3779B1u + invocation * 0x85EBCA77u;
}

// out[i] = a[i] ^ b[i], eight bytes at a time (unaligned loads and stores
// through memcpy, which the compiler turns into single moves).
void xor_bytes(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

// The mask for positions 0 .. MASK_BYTES - 1 (a multiple of 8 bytes).
void fill_mask(std::uint32_t key, std::array<std::uint8_t, MASK_BYTES>& mask) {
  static_assert(MASK_BYTES % 8 == 0);
  // The key's bytes in position order, twice: one word of the mask's key
  // part, whatever the host's byte order.
  std::array<std::uint8_t, 8> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<std::uint8_t>(key >> (8 * (i % 4)));
  }
  for (std::size_t i = 0; i < MASK_BYTES; i += 8) {
    xor_bytes(mask.data() + i, RAMP_BYTES.data() + i, pattern.data(), 8);
  }
}

void fill_bytewise(std::uint32_t key, std::span<const std::uint8_t> input, std::uint64_t first,
                   std::span<std::uint8_t> out) {
  // host_output_byte with running counters in place of three divisions per byte.
  const std::size_t length = input.size();
  std::size_t in_at = length == 0 ? 0 : first % length;
  auto mod251 = static_cast<std::uint32_t>(first % RAMP);
  auto lane = static_cast<std::uint32_t>(first % 4);
  for (std::uint8_t& byte : out) {
    const std::uint8_t in = length == 0 ? 0 : input[in_at];
    byte = static_cast<std::uint8_t>(in ^ static_cast<std::uint8_t>(key >> (8 * lane)) ^ mod251);
    if (length != 0 && ++in_at == length) in_at = 0;
    if (++mod251 == RAMP) mod251 = 0;
    lane = (lane + 1) & 3;
  }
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
  const std::uint32_t key = output_key(command, invocation);
  if (out.size() < BLOCKS_FROM) {
    fill_bytewise(key, input, first, out);
    return;
  }
  // Blocks over which both the input and the mask advance without wrapping:
  // one XOR of two runs of memory each, a division per block.
  std::array<std::uint8_t, MASK_BYTES> mask;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  fill_mask(key, mask);
  const std::size_t length = input.size();
  std::array<std::uint8_t, RUN_BYTES> repeated;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::span<const std::uint8_t> run = input;
  if (length != 0 && length < SHORT_INPUT) {
    const std::size_t copies = RUN_BYTES / length;
    for (std::size_t c = 0; c < copies; ++c) {
      std::memcpy(repeated.data() + c * length, input.data(), length);
    }
    run = std::span<const std::uint8_t>(repeated).first(copies * length);
  }
  std::size_t in_at = length == 0 ? 0 : static_cast<std::size_t>(first % length);
  auto mask_at = static_cast<std::size_t>(first % PERIOD);
  for (std::size_t done = 0; done < out.size();) {
    std::size_t block = std::min(out.size() - done, MASK_BYTES - mask_at);
    if (length == 0) {
      std::memcpy(out.data() + done, mask.data() + mask_at, block);
    } else {
      block = std::min(block, run.size() - in_at);
      xor_bytes(out.data() + done, run.data() + in_at, mask.data() + mask_at, block);
      in_at = (in_at + block) % length;
    }
    mask_at = (mask_at + block) % PERIOD;
    done += block;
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
