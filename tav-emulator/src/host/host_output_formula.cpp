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
// position mod 251 laid out over several periods, so that a block starting
// at any phase of the period still runs for at least three of them. The
// same for every call: only the key changes.
constexpr std::size_t RAMP_BYTES = 4 * PERIOD;
constexpr std::array<std::uint8_t, RAMP_BYTES> RAMP_TABLE = [] {
  std::array<std::uint8_t, RAMP_BYTES> ramp{};
  for (std::size_t i = 0; i < RAMP_BYTES; ++i) ramp[i] = static_cast<std::uint8_t>(i % RAMP);
  return ramp;
}();
// An input shorter than this that the output wraps around is repeated into
// a run of up to twice as many bytes, so that the blocks stay long however
// short the input.
constexpr std::size_t SHORT_INPUT = 4096;

std::uint32_t output_key(std::uint32_t command, std::uint32_t invocation) {
  return command * 0x9E3779B1u + invocation * 0x85EBCA77u;
}

// The key's bytes for eight positions from one whose position mod 4 is
// `lane`: the key part of the mask for any eight positions starting at
// that lane, whatever the host's byte order.
std::array<std::uint8_t, 8> key_pattern(std::uint32_t key, std::size_t lane) {
  std::array<std::uint8_t, 8> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<std::uint8_t>(key >> (8 * ((lane + i) % 4)));
  }
  return pattern;
}

// out[i] = in[i] ^ ramp[i] ^ pattern[i % 8] (in null: no input byte), eight
// bytes at a time through unaligned word loads and stores (memcpy, which
// the compiler turns into single moves).
void mask_block(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ramp,
                const std::array<std::uint8_t, 8>& pattern, std::size_t n) {
  std::uint64_t key = 0;
  std::memcpy(&key, pattern.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t r = 0;
    if (in != nullptr) std::memcpy(&x, in + i, 8);
    std::memcpy(&r, ramp + i, 8);
    x ^= r ^ key;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) {
    const std::uint8_t x = in != nullptr ? in[i] : 0;
    out[i] = static_cast<std::uint8_t>(x ^ ramp[i] ^ pattern[i % 8]);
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
  // Blocks over which both the input and the mask advance without wrapping:
  // one pass over two runs of memory each, a division per block rather
  // than per byte.
  const std::uint32_t key = output_key(command, invocation);
  const std::size_t length = input.size();
  std::size_t in_at = length == 0 ? 0 : static_cast<std::size_t>(first % length);
  std::span<const std::uint8_t> run = input;
  std::array<std::uint8_t, 2 * SHORT_INPUT> repeated;  // NOLINT: filled before use
  if (length != 0 && length < SHORT_INPUT && in_at + out.size() > length) {
    // Doubled until it holds the whole output from any start, or as much as
    // the buffer takes.
    std::memcpy(repeated.data(), input.data(), length);
    std::size_t held = length;
    while (held < out.size() + length && 2 * held <= repeated.size()) {
      std::memcpy(repeated.data() + held, repeated.data(), held);
      held *= 2;
    }
    run = std::span<const std::uint8_t>(repeated).first(held);
  }
  auto ramp_at = static_cast<std::size_t>(first % PERIOD);
  for (std::size_t done = 0; done < out.size();) {
    std::size_t block = std::min(out.size() - done, RAMP_BYTES - ramp_at);
    if (length != 0) block = std::min(block, run.size() - in_at);
    mask_block(out.data() + done, length == 0 ? nullptr : run.data() + in_at,
               RAMP_TABLE.data() + ramp_at, key_pattern(key, ramp_at % 4), block);
    if (length != 0) in_at = (in_at + block) % length;
    ramp_at = (ramp_at + block) % PERIOD;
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
