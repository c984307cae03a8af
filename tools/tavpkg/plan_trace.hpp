// Profile plans as a trace in the Trace Event Format's JSON object form, for
// standard trace viewers: one process, a thread track per planned tile, a
// complete slice per step with exchange activities and, inside it, one per
// activity; a step without activities is an instant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "tav_package/profile.hpp"

namespace tavpkg {

// One cycle is one nanosecond.
inline constexpr std::uint32_t DEFAULT_CLOCK_MHZ = 1000;
inline constexpr std::uint32_t MAX_CLOCK_MHZ = 100000;

struct PlanTraceOptions {
  // Cycles become microseconds at this clock; 1 to MAX_CLOCK_MHZ.
  std::uint32_t clock_mhz = DEFAULT_CLOCK_MHZ;
  std::string process_name = "profile plans";
};

struct PlanTrace {
  // {"traceEvents": [...], "displayTimeUnit": "ns", "otherData": {...}}
  nlohmann::ordered_json json;
  std::size_t tracks = 0;
  // Slices and instants, without the metadata events.
  std::size_t events = 0;
  // Activities that end before they start, drawn with zero length.
  std::size_t clamped = 0;
};

// Every track of the result nests properly and its events are in time order:
// the activities of a step that overlap each other, and steps that overlap,
// move to extra tracks of their tile ("tile N (overlap K)").
PlanTrace plan_trace(std::span<const tav_package::TileProfilePlan> plans,
                     const PlanTraceOptions& options);

// The trace as file text, one event per line.
std::string plan_trace_text(const nlohmann::ordered_json& trace);

}  // namespace tavpkg
