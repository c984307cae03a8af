// tav-device-plugin: advertises this host's TAV cards to the kubelet and
// hands them to containers. See `tav-device-plugin --help` and README.md.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "plugin.hpp"
#include "tav_emulator/selection.hpp"
#include "tav_runtime/tracing.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

int main(int argc, char** argv) {
  using namespace tav_device_plugin;
  // First, while this is the only thread: SIGTERM and SIGINT become the stop
  // the plugin's loop waits for.
  tav_tools::SignalStop& signals = tav_tools::SignalStop::install();
  tav_tools::CheckedOutput& out = tav_tools::standard_output();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "error: {}\n(tav-device-plugin --help shows every option)\n",
               options.error());
    return 2;
  }
  if (options->help || options->version) {
    out.write(options->help ? help_text() : fmt::format("tav-device-plugin {}\n", TAV_VERSION));
    return tav_tools::exit_status("tav-device-plugin", 0, out);
  }
  tav_runtime::init_tracing();
  if (auto selected = tav_emulator::select_from_environment(); !selected) {
    fmt::print(stderr, "error: {}\n", selected.error());
    return 2;
  }
  if (auto ran = run_plugin(*options, signals.token()); !ran) {
    fmt::print(stderr, "error: {}\n", ran.error());
    return 1;
  }
  return 0;
}
