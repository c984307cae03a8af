// The process-wide log sink: the filter from TAV_LOG, plain text or JSON
// lines on standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav_log/log.hpp"

namespace tav_runtime {

// Installs the log sink configured from the environment, unless a sink is
// installed already. Never fails: a bad filter falls back to "info", any
// format other than "json" selects plain text. The trace file (TAV_TRACE) is
// a TraceFile the tool's main holds.
void init_tracing();

// Which events pass: comma-separated directives, each a level or
// `target=level` (`warn,tav_driver=trace`). A target directive covers its own
// events and those of its sub-paths (`tav_driver::loader`); the most specific
// directive wins, a bare level covers every other target. Level names are
// trace, debug, info, warn, error and off, in any case.
class Filter {
 public:
  // nullopt when a directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // Every target at `info` and above.
  static Filter info();

  bool enabled(tav_log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default for every target
    int min_level;       // severity index; above ERROR means off
  };
  std::vector<Directive> directives_;
};

struct TracingConfig {
  Filter filter = Filter::info();
  bool json = false;
  bool color = true;
};

// The configuration for these environment values (nullopt: unset).
TracingConfig tracing_config(const std::optional<std::string>& tav_log,
                             const std::optional<std::string>& tav_log_format,
                             const std::optional<std::string>& no_color);

// "2025-01-31T09:15:02.123456Z"
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// One output line, newline included.
std::string format_text_line(const tav_log::Event& event, std::string_view timestamp, bool color);
std::string format_json_line(const tav_log::Event& event, std::string_view timestamp);

}  // namespace tav_runtime
