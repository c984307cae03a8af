// The emulated card's intervals and instants on the trace.
#include "tav_emulator/timeline.hpp"

#include <fmt/format.h>

#include <optional>

#include "tav_log/span.hpp"

namespace tav_emulator::timeline {

// Records one interval from the moment the mark was written to the moment it was answered, grouped
// under the register shown in hex (register 0x1c gives "HSP 0x1c") and named after the mark. Both
// times are also attached as nanosecond counts cast to unsigned 64-bit.
void mark_answered(std::string_view process, std::uint32_t reg, std::uint32_t mark, Time written,
                   Time answered) {
  TAV_INTERVAL(process, fmt::format("HSP 0x{:x}", reg), fmt::format("mark {}", mark), written,
               answered, tav_log::display("register", fmt::format("0x{:x}", reg)),
               tav_log::number("mark", mark),
               tav_log::number("written_ns", static_cast<std::uint64_t>(written.count())),
               tav_log::number("answered_ns", static_cast<std::uint64_t>(answered.count())));
}

// One interval per received batch under "load protocol", named "batch N", carrying the batch's
// tile count and its framed byte count.
void batch_received(std::string_view process, std::size_t batch, std::size_t tiles,
                    std::uint64_t framed_bytes, Time start, Time end) {
  TAV_INTERVAL(process, "load protocol", fmt::format("batch {}", batch), start, end,
               tav_log::number("batch", batch), tav_log::number("tiles", tiles),
               tav_log::number("framed_bytes", framed_bytes));
}

// The tile_memory flag picks both the interval name and the "operation" field, so the two kinds of
// busy period share the "autoloader" group and are told apart by label.
void autoloader_busy(std::string_view process, bool tile_memory, std::uint32_t tiles, Time start,
                     Time end) {
  TAV_INTERVAL(process, "autoloader",
               tile_memory ? "autoloader busy: tile memory" : "autoloader busy: prefix", start, end,
               tav_log::text("operation", tile_memory ? "tile memory" : "prefix"),
               tav_log::number("tiles", tiles));
}

// The name joins the call with the phase, so call "x" in phase 2 gives "x phase 2". The invocation
// number and the four traffic counters are attached as fields.
void phase_served(std::string_view process, std::string_view call, std::uint32_t invocation,
                  std::uint32_t phase, const PhaseTraffic& traffic, Time start, Time end) {
  TAV_INTERVAL(process, "host exchange", fmt::format("{} phase {}", call, phase), start, end,
               tav_log::text("call", call), tav_log::number("invocation", invocation),
               tav_log::number("phase", phase), tav_log::number("pages_read", traffic.pages_read),
               tav_log::number("pages_written", traffic.pages_written),
               tav_log::number("bytes_read", traffic.bytes_read),
               tav_log::number("bytes_written", traffic.bytes_written));
}

void card_fault(std::string_view process, std::string_view reason, Time at) {
  // Passing std::nullopt as the end makes this an instant at `at` rather than an interval.
  TAV_INTERVAL(process, "faults", "card fault", at, std::nullopt, tav_log::text("reason", reason));
}

}  // namespace tav_emulator::timeline
