// Checks on a written trace file, from what a viewer of the Trace Event
// Format relies on: every event has the fields of its phase, the complete
// events of a track nest (none sticks out of another) and the timestamps on
// a track do not go backwards.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tav_trace_checks {

using Json = nlohmann::json;

// Complete events of one pid, in file order.
inline std::vector<Json> slices(const Json& trace, std::uint64_t pid) {
  std::vector<Json> found;
  for (const Json& event : trace["traceEvents"]) {
    if (event.value("ph", "") == "X" && event.value("pid", 0u) == pid) found.push_back(event);
  }
  return found;
}

inline std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
  std::vector<Json> found;
  for (const Json& event : events) {
    if (event.value("name", "") == name) found.push_back(event);
  }
  return found;
}

// The pid of the process with this name, if the trace names one.
inline std::optional<std::uint64_t> pid_of(const Json& trace, const std::string& process) {
  for (const Json& event : trace["traceEvents"]) {
    if (event.value("ph", "") == "M" && event.value("name", "") == "process_name" &&
        event["args"].value("name", "") == process) {
      return event["pid"].get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

inline double end_of(const Json& event) {
  return event["ts"].get<double>() + event["dur"].get<double>();
}

// Whether `inner` lies within `outer` (one nanosecond of rounding allowed).
inline bool within(const Json& inner, const Json& outer) {
  constexpr double SLACK = 1e-3;
  return inner["ts"].get<double>() + SLACK >= outer["ts"].get<double>() &&
         end_of(inner) <= end_of(outer) + SLACK;
}

inline void expect_viewable(const Json& trace) {
  ASSERT_TRUE(trace.is_object());
  ASSERT_TRUE(trace.contains("traceEvents") && trace["traceEvents"].is_array());
  ASSERT_TRUE(trace.contains("displayTimeUnit") && trace["displayTimeUnit"].is_string());
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<Json>> tracks;
  for (const Json& event : trace["traceEvents"]) {
    SCOPED_TRACE(event.dump());
    ASSERT_TRUE(event.contains("name") && event["name"].is_string());
    ASSERT_TRUE(event.contains("ph") && event["ph"].is_string());
    ASSERT_TRUE(event.contains("pid") && event["pid"].is_number_unsigned());
    ASSERT_TRUE(event.contains("tid") && event["tid"].is_number_unsigned());
    const std::string ph = event["ph"];
    if (ph == "M") {
      ASSERT_TRUE(event.contains("args") && event["args"].is_object());
      const std::string name = event["name"];
      if (name == "process_name" || name == "thread_name") {
        EXPECT_TRUE(event["args"].contains("name") && event["args"]["name"].is_string());
      }
      continue;
    }
    ASSERT_TRUE(event.contains("ts") && event["ts"].is_number());
    EXPECT_GE(event["ts"].get<double>(), 0.0);
    if (ph == "X") {
      ASSERT_TRUE(event.contains("dur") && event["dur"].is_number());
      EXPECT_GE(event["dur"].get<double>(), 0.0);
    } else {
      ASSERT_EQ(ph, "i");
      EXPECT_TRUE(event.contains("s") && event["s"].is_string());
    }
    if (event.contains("args")) {
      EXPECT_TRUE(event["args"].is_object());
    }
    tracks[{event["pid"].get<std::uint64_t>(), event["tid"].get<std::uint64_t>()}].push_back(event);
  }
  for (const auto& [track, events] : tracks) {
    SCOPED_TRACE(testing::Message() << "pid " << track.first << " tid " << track.second);
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_LE(events[i - 1]["ts"].get<double>(), events[i]["ts"].get<double>())
          << "time goes backwards at " << events[i].dump();
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]["ph"] != "X") continue;
      for (std::size_t j = i + 1; j < events.size(); ++j) {
        if (events[j]["ph"] != "X") continue;
        const bool disjoint = events[j]["ts"].get<double>() + 1e-3 >= end_of(events[i]);
        EXPECT_TRUE(disjoint || within(events[j], events[i]))
            << events[j].dump() << " sticks out of " << events[i].dump();
      }
    }
  }
}

}  // namespace tav_trace_checks
