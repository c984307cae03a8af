// The emulated card's side of a trace: what the card did, reported through
// tav_log's intervals as a process of its own, "TAV card (emulated)" (card I
// of several: "TAV card I (emulated)", Card::trace_process), stamped on the
// card's clock (the process clock when the emulator is selected). Each call
// costs one check when no trace is recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tav_emulator::timeline {

// The process of a card alone.
inline constexpr std::string_view PROCESS = "TAV card (emulated)";

using Time = std::chrono::nanoseconds;

// A mark the host wrote to `reg` at `written` and the card answered at
// `answered`; one track per register.
void mark_answered(std::string_view process, std::uint32_t reg, std::uint32_t mark, Time written,
                   Time answered);

// Batch `batch` of a load, read from the transport and checked.
void batch_received(std::string_view process, std::size_t batch, std::size_t tiles,
                    std::uint64_t framed_bytes, Time start, Time end);

// The autoloader's busy bit was set from `start` to `end` (the prefix
// operation, or tile memory initialisation of `tiles` tiles).
void autoloader_busy(std::string_view process, bool tile_memory, std::uint32_t tiles, Time start,
                     Time end);

// What one acknowledgement of a host call moved.
struct PhaseTraffic {
  std::uint64_t pages_read = 0;
  std::uint64_t pages_written = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};

// Phase `phase` of the `invocation`-th invocation of `call`, served.
void phase_served(std::string_view process, std::string_view call, std::uint32_t invocation,
                  std::uint32_t phase, const PhaseTraffic& traffic, Time start, Time end);

// The card entered its fault state (or added a reason to it).
void card_fault(std::string_view process, std::string_view reason, Time at);

}  // namespace tav_emulator::timeline
