// What tavrun reports: the package's host calls, one record per invocation,
// and the whole run as one JSON document.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_package/application.hpp"
#include "tool_error.hpp"

namespace tavrun {

// "whole-call" or "streaming": how the session runs `call`.
std::string_view call_mode(const tav_package::HostCall& call);

// The 64-bit XXH3 digest of `bytes` (seed 0).
std::uint64_t output_digest(std::span<const std::uint8_t> bytes);

// `text` for a terminal: control bytes and backslashes escaped, so that a
// name taken from a package cannot drive the terminal.
std::string printable(std::string_view text);

struct InvocationRecord {
  std::string call;
  std::uint64_t invocation = 0;  // of this call, from 1, across the run
  std::string_view mode;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::chrono::nanoseconds time{0};
  std::uint64_t digest = 0;
  std::optional<std::string> output_file;
};

// "run 2: whole-call, 16 input bytes, 16 output bytes, 0.041 ms, xxh3 0123456789abcdef\n"
std::string invocation_line(const InvocationRecord& record);

// The package's host calls as a table: name, input and output bytes,
// phases, mode.
std::string call_table(const tav_package::Application& app);

// The package as the JSON report shows it: path, compiler version, tiles,
// host pages and each host call with its sizes, phases and mode.
nlohmann::ordered_json package_summary(const std::string& path,
                                       const tav_package::Application& app);

// Everything the JSON report holds, filled in as the run goes.
struct RunReport {
  std::optional<nlohmann::ordered_json> package;
  std::string device;
  bool emulated = false;
  std::uint32_t final_mark = 0;
  std::optional<std::chrono::nanoseconds> load_time;
  std::vector<InvocationRecord> invocations;
};

// The pieces of the documents: the invocations, the load's time in
// milliseconds (null when the load did not finish) and an error's display
// and debug forms (null for none).
nlohmann::ordered_json invocations_json(std::span<const InvocationRecord> invocations);
nlohmann::ordered_json load_time_json(const std::optional<std::chrono::nanoseconds>& time);
nlohmann::ordered_json error_json(const ToolError* error);

// The run's report as one document; `error` is the failure that ended it.
nlohmann::ordered_json run_document(const RunReport& report, const ToolError* error);

// The --list report as one document.
nlohmann::ordered_json list_document(const std::optional<nlohmann::ordered_json>& package,
                                     const ToolError* error);

}  // namespace tavrun
