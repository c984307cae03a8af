// tavpkg profile: summarizes a package's profile plans, or writes them as a
// trace that standard trace viewers open.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "command.hpp"
#include "package_file.hpp"
#include "plan_summary.hpp"
#include "plan_trace.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_package/application.hpp"

namespace tavpkg {
namespace {

// Printed after every usage error message.
constexpr std::string_view USAGE =
    "usage: tavpkg profile PACKAGE [--trace OUT.json [--clock-mhz N]]\n";
constexpr std::size_t TOP_TILES = 5;

// Usage errors exit with 2, and failures during the run exit with 1.
int usage_error(std::string_view message) {
  fmt::print(stderr, "tavpkg profile: {}\n{}", message, USAGE);
  return 2;
}

int profile(std::span<const std::string_view> args) {
  std::string package;
  std::string trace;
  std::optional<std::uint32_t> clock_mhz;
  // Options may come before or after the package; only the last `--trace` or `--clock-mhz` counts.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The value is always the next argument, even when it looks like an option: "--trace
    // --clock-mhz" takes "--clock-mhz" as the file name.
    if (arg == "--trace" || arg == "--clock-mhz") {
      if (i + 1 == args.size()) return usage_error(fmt::format("{} needs a value", arg));
      const std::string_view value = args[++i];
      if (arg == "--trace") {
        if (value.empty()) return usage_error("--trace needs a file name");
        trace = std::string(value);
        continue;
      }
      std::uint32_t mhz = 0;
      // `from_chars` rejects a sign, spaces and values above 32 bits, and the end check rejects
      // trailing text: "12abc" fails, "0" fails the zero test and "100001" fails the upper bound.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mhz);
      if (error != std::errc() || end != value.data() + value.size() || mhz == 0 ||
          mhz > MAX_CLOCK_MHZ) {
        return usage_error(fmt::format("invalid clock '{}': a whole number of MHz from 1 to {}",
                                       value, MAX_CLOCK_MHZ));
      }
      clock_mhz = mhz;
    } else if (arg.starts_with("-") || !package.empty()) {
      return usage_error(fmt::format("unexpected argument '{}'", arg));
    } else {
      package = std::string(arg);
    }
  }
  if (package.empty()) return usage_error("no package given");
  // A clock given without a trace is an error, not silently ignored.
  if (clock_mhz && trace.empty()) return usage_error("--clock-mhz only applies to --trace");
  // A path that cannot take the trace is said before the package is read.
  if (!trace.empty()) {
    if (auto usable = tav_os::check_output_path(trace); !usable) {
      fmt::print(stderr, "tavpkg profile: cannot write {}\n", usable.error().display());
      return 1;
    }
  }

  const auto app = read_package_file(package);
  if (!app) {
    fmt::print(stderr, "tavpkg profile: {}\n", app.error());
    return 1;
  }

  if (trace.empty()) {
    // With no trace requested, only the summary text is printed to standard output.
    fmt::print("{}", plan_summary_text(summarize_plans(app->profile_tiles), TOP_TILES));
    return 0;
  }
  PlanTraceOptions options;
  options.clock_mhz = clock_mhz.value_or(DEFAULT_CLOCK_MHZ);
  // Only the package's file name goes into the process name, not its directory.
  options.process_name =
      fmt::format("profile plans: {}", std::filesystem::path(package).filename().string());
  // Streamed into a file that replaces the target only once complete.
  tav_os::AtomicFile::Options file_options;
  // The temporary file gets the tool's stop token from `signal_stop`.
  file_options.stop = tav_tools::stop_token();
  auto file = tav_os::AtomicFile::create(trace, file_options);
  if (!file) {
    fmt::print(stderr, "tavpkg profile: cannot write {}\n", file.error().display());
    return 1;
  }
  const PlanTrace result =
      write_plan_trace(app->profile_tiles, options,
                       [&](std::string_view text) { return file->append(text).has_value(); });
  // Until this commit succeeds, the target is not replaced; a failed commit is reported and exits
  // with 1.
  if (auto written = file->commit(); !written) {
    fmt::print(stderr, "tavpkg profile: cannot write {}\n", written.error().display());
    return 1;
  }
  // Printed to standard output only after the file is in place.
  fmt::print("wrote {} ({} tracks, {} events, {} MHz)\n", trace, result.tracks, result.events,
             options.clock_mhz);
  if (result.clamped > 0) {
    fmt::print("{} activities end before they start: drawn with zero length, marked \"clamped\"\n",
               result.clamped);
  }
  return 0;
}

// What --help says after the usage line.
constexpr std::string_view DETAILS =
    R"help(Without --trace: per planned tile, the number of steps of each kind and the
total cycles of its exchange activities, then the tiles with the most exchange
cycles.

--trace OUT.json writes the plans as a Trace Event Format file (JSON object
form) that Perfetto UI, chrome://tracing and speedscope open. Each planned tile
is a thread track. A step with exchange activities is a slice spanning them,
named by its operation, and holds one slice per activity, named by its kind
(send, receive, partnerBusy). The step's operation, kernel, phase, epoch and
metadata are arguments of the step's slice only; an activity's arguments are
its fanout, paired flag, cycles and the step's local index. A step without
activities is an instant where the steps stored before it ended. The file
appears only once it is complete, replacing what was at OUT.json.

--clock-mhz N converts cycles to time at N MHz, a whole number from 1 to
100000. The default is 1000 MHz: one cycle is one nanosecond.

Bad plans still give a valid trace, and the summary says what it counted:
  - an activity that ends before it starts is drawn with zero length at its
    start cycle, with a "clamped" argument, and counts 0 cycles;
  - a plan without steps gets a "no steps" instant on its track;
  - activities of a step that overlap each other, and steps that overlap,
    move to extra tracks of their tile, "tile N (overlap K)", so that every
    track nests properly;
  - cycle values are 32-bit and drawn where they fall, the largest included:
    every sum and conversion is done in 64 bits or floating point, so nothing
    wraps around.
)help";

// The command is registered during static initialization; the bool is kept only so that the call
// runs.
const bool registered = register_command({
    "profile",
    "profile PACKAGE [--trace OUT.json [--clock-mhz N]]",
    "summarize the profile plans of PACKAGE, or write them as a trace for trace viewers",
    &profile,
    DETAILS,
});

}  // namespace
}  // namespace tavpkg
