// Profile plans as a trace in the Trace Event Format's JSON object form, for
// standard trace viewers: one process, a thread track per planned tile, a
// complete slice per step with exchange activities and, inside it, one per
// activity; a step without activities is an instant. A step's own details
// (operation, kernel, phase, epoch, metadata) are written once, on the
// step's event, so the trace grows in step with the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tav_package/profile.hpp"
#include "tav_runtime/trace_event_writer.hpp"

namespace tavpkg {

// One cycle is one nanosecond.
inline constexpr std::uint32_t DEFAULT_CLOCK_MHZ = 1000;
inline constexpr std::uint32_t MAX_CLOCK_MHZ = 100000;

struct PlanTraceOptions {
  // Cycles become microseconds at this clock; 1 to MAX_CLOCK_MHZ.
  std::uint32_t clock_mhz = DEFAULT_CLOCK_MHZ;
  std::string process_name = "profile plans";
};

// What was written.
struct PlanTrace {
  std::size_t tracks = 0;
  // Slices and instants, without the metadata events.
  std::size_t events = 0;
  // Activities that end before they start, drawn with zero length.
  std::size_t clamped = 0;
};

// Writes the trace through `output`, one tile at a time, ending with
// "otherData": {"clock_mhz", "clamped_activities"}. Every track of the
// result nests properly and its events are in time order: the activities of
// a step that overlap each other, and steps that overlap, move to extra
// tracks of their tile ("tile N (overlap K)").
PlanTrace write_plan_trace(std::span<const tav_package::TileProfilePlan> plans,
                           const PlanTraceOptions& options,
                           tav_runtime::TraceEventWriter::Output output);

}  // namespace tavpkg
