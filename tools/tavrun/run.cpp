// The run: every input is read and checked before a card is opened; then
// the card is opened and configured, the application loaded, the session
// started and the calls invoked in order.
#include "run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "files.hpp"
#include "tav_driver/bootloader.hpp"
#include "tav_driver/file_bounds.hpp"
#include "tav_driver/host_data.hpp"
#include "tav_os/bounded_read.hpp"
#include "tav_os/unique_fd.hpp"
#include "tav_package/file_framing.hpp"
#include "tav_record/environment.hpp"
#include "tav_runtime/page_policy.hpp"
#include "tav_runtime/runtime.hpp"
#include "tav_tools/loader_limits.hpp"
#include "tav_tools/signal_stop.hpp"

namespace tavrun {
namespace {

using Clock = std::chrono::steady_clock;

[[nodiscard]] std::expected<PlannedCall, ToolError> plan_call(const tav_package::Application& app,
                                                              const CallRequest& request,
                                                              bool keep_outputs,
                                                              std::uint32_t repeat) {
  const auto& calls = app.host_exchange.calls;
  // The session invokes the first call of a name; so does the plan.
  const auto call = std::ranges::find(calls, request.name, &tav_package::HostCall::name);
  // The error lists every call name in the package so the message can show the valid choices.
  if (call == calls.end()) {
    UnknownCall unknown{request.name, {}};
    for (const auto& c : calls) unknown.known.push_back(c.name);
    return std::unexpected(std::move(unknown));
  }
  // The output file names are checked only when outputs are kept. repeat is passed because each
  // file name carries the invocation number.
  if (keep_outputs) {
    if (std::optional<std::string> unusable = output_name_problem(call->name, repeat)) {
      return std::unexpected(OutputNameError{call->name, std::move(*unusable)});
    }
  }
  // The expected size goes to the reader so a wrong-sized input file is refused here, before any
  // card is opened. Without an INPUT, that many zero bytes are used.
  const std::uint64_t expected = tav_driver::host_data_size(call->inputs);
  std::expected<Bytes, ToolError> input =
      request.input ? read_call_input(call->name, *request.input, expected)
                    : zero_input(call->name, expected);
  if (!input) return std::unexpected(std::move(input.error()));
  return PlannedCall{call->name, call_mode(*call), std::move(*input)};
}

[[nodiscard]] std::expected<std::string, ToolError> bootloader_path(const Options& options) {
  // An explicit --bootloader wins. Otherwise the path is built from the SDK root variable, and an
  // unset variable is an SdkRootMissing error.
  if (options.bootloader) return *options.bootloader;
  const char* root = std::getenv(std::string(SDK_ROOT_VARIABLE).c_str());
  if (root == nullptr) return std::unexpected(SdkRootMissing{});
  // Plain substitution, as the SDK root is used everywhere else.
  return std::string(root) + std::string(SDK_BOOTLOADER);
}

// Invokes every planned call `repeat` times on the started session.
[[nodiscard]] std::expected<void, ToolError> invoke_all(
    tav_driver::HostSession& session, const std::vector<PlannedCall>& plan, const Options& options,
    const CardRun& card, const std::function<void(const InvocationRecord&)>& on_invocation) {
  // Counts are per call name across the whole plan, not per entry. So a call given twice with
  // --repeat 2 is numbered 1, 2, 3, 4, and its output files never collide.
  std::map<std::string, std::uint64_t> counts;
  for (const PlannedCall& call : plan) {
    for (std::uint32_t r = 0; r < options.repeat; ++r) {
      // The stop is checked only between invocations, so a stop ends the run at the next
      // invocation boundary.
      if (session.device().stop_requested()) return std::unexpected(tav_driver::stopped_error());
      const std::uint64_t invocation = ++counts[call.name];
      // The timed span covers session.invoke alone. Digesting and writing the output file are not
      // counted.
      const Clock::time_point started = Clock::now();
      std::expected<Bytes, tav_driver::DriverError> output = session.invoke(call.name, call.input);
      const Clock::duration took = Clock::now() - started;
      if (!output) {
        return std::unexpected(
            InvocationError{call.name, invocation, card.card.node, std::move(output.error())});
      }
      InvocationRecord record{.call = call.name,
                              .invocation = invocation,
                              .mode = call.mode,
                              .input_bytes = call.input.size(),
                              .output_bytes = output->size(),
                              .time = std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                              .digest = output_digest(*output),
                              .output_file = std::nullopt};
      // The output is written before on_invocation so the record it receives already names the
      // file. A write failure ends the run with no record for that invocation.
      if (card.output_dir) {
        std::expected<std::string, ToolError> written = write_output_file(
            *card.output_dir, fmt::format("{}.{}.bin", call.name, invocation), *output);
        if (!written) return std::unexpected(std::move(written.error()));
        record.output_file = std::move(*written);
      }
      // Only successful invocations reach the callback; a failed one ends the loop and returns its
      // error.
      on_invocation(record);
    }
  }
  return {};
}

}  // namespace

std::expected<tav_package::Application, ToolError> read_package(const std::string& path) {
  // A directory is refused at once; a FIFO is waited on only until a stop.
  auto opened = tav_os::open_input(path, tav_tools::stop_token());
  // An open failure is reported as a FileError for the "package" input, carrying the path and the
  // error code.
  if (!opened) return std::unexpected(FileError{"package", path, opened.error().code});
  tav_os::UniqueFd fd = std::move(*opened);
  // A file that is no package, or one cut short, is told as such before
  // the reader's own account of it.
  const tav_package::FileFraming framing = tav_package::classify_file_framing(fd.get());
  // Takes the descriptor over and closes it.
  std::expected<tav_package::Application, tav_package::PackageError> app =
      tav_package::Application::read(fd.release());
  if (!app) {
    return std::unexpected(PackageFileError{path, framing.summary(), std::move(app.error())});
  }
  return std::move(*app);
}

std::expected<PreparedRun, ToolError> prepare_run(const Options& options,
                                                  std::span<const std::string> output_dirs,
                                                  std::optional<nlohmann::ordered_json>& package) {
  std::expected<tav_package::Application, ToolError> app = read_package(options.package);
  if (!app) return std::unexpected(std::move(app.error()));
  tav_record::note_application(*app);
  package = package_summary(options.package, *app);
  if (!tav_tools::loadable_tile_count(app->tiles.size())) {
    return std::unexpected(PackageNotLoadable{options.package, app->tiles.size()});
  }

  std::vector<PlannedCall> plan;
  // Calls are planned in the order given, and the first that fails ends the preparation. Every
  // input is therefore read before the output directories are touched.
  for (const CallRequest& request : options.calls) {
    std::expected<PlannedCall, ToolError> planned =
        plan_call(*app, request, options.output_dir.has_value(), options.repeat);
    if (!planned) return std::unexpected(std::move(planned.error()));
    plan.push_back(std::move(*planned));
  }
  for (const std::string& dir : output_dirs) {
    // Output directories are prepared only after every call has planned, so a bad call or input
    // leaves no directory behind.
    if (auto usable = prepare_output_dir(dir); !usable) return std::unexpected(usable.error());
  }

  // The configuration image is read whole, with its size capped by CONFIGURATION_IMAGE_MAX_BYTES.
  std::expected<Bytes, ToolError> configuration = read_whole_file(
      "configuration image", options.configuration, tav_driver::CONFIGURATION_IMAGE_MAX_BYTES);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  std::expected<std::string, ToolError> loader_path = bootloader_path(options);
  if (!loader_path) return std::unexpected(std::move(loader_path.error()));
  std::expected<Bytes, ToolError> bootloader =
      read_whole_file("bootloader", *loader_path, tav_driver::BOOTLOADER_FILE_MAX_BYTES);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  // What the loader would refuse in the file is said before the card is
  // opened, naming the file.
  if (auto image = tav_driver::bootloader_image(*bootloader); !image) {
    return std::unexpected(BootloaderError{*loader_path, std::move(image.error())});
  }
  return PreparedRun{std::move(*app), std::move(plan), std::move(*configuration),
                     std::move(*bootloader)};
}

std::expected<void, ToolError> run_on_card(
    const Options& options, const PreparedRun& prepared, const CardRun& card, RunReport& report,
    ProgressLine& progress, const std::function<void(const InvocationRecord&)>& on_invocation) {
  const std::string& device = card.card.node;
  // The report's device fields are filled before the card is touched, so a failed open still names
  // the device.
  report.device = device;
  report.emulated = card.card.emulated;
  report.final_mark = options.final_mark;
  const tav_package::Application& app = prepared.app;
  // A null platform skips noting the application against a platform; the package was already noted
  // without one in prepare_run.
  if (card.platform != nullptr) tav_record::note_application(app, *card.platform);

  // Reading the inputs may have taken long; a run stopped by then does not
  // touch the card.
  if (tav_tools::stop_token().stop_requested()) {
    return std::unexpected(tav_driver::stopped_error());
  }
  // Declared in the order acquired, so every exit releases them in reverse:
  // session, runtime (closing the device).
  tav_runtime::Runtime::OpenOptions open_options;
  open_options.platform = card.platform;
  open_options.stop = tav_tools::stop_token();
  open_options.pages = tav_runtime::page_policy_from_environment();
  open_options.wait = options.wait_for_device;
  open_options.on_wait = card.on_wait;
  // The open can wait up to --wait-for-device for a card another process holds, calling on_wait
  // meanwhile. The stop token is passed so a stop can also end the open.
  std::expected<tav_runtime::Runtime, tav_driver::DriverError> runtime =
      tav_runtime::Runtime::open(card.card, prepared.configuration, open_options);
  if (!runtime) {
    return std::unexpected(DeviceError{device, options.configuration, std::move(runtime.error())});
  }

  {
    // The line starts before the clock so the first drawing shows batch 0.
    progress.start(app.tiles.size());
    const Clock::time_point started = Clock::now();
    std::expected<void, tav_driver::DriverError> loaded =
        runtime->load(app, prepared.bootloader, options.final_mark,
                      [&](const tav_driver::LoadProgress& p) { progress.update(p); });
    const Clock::duration took = Clock::now() - started;
    // The line is wiped after the load whether it succeeded or not, so a following error or result
    // prints on a clean line.
    progress.clear();
    if (!loaded) {
      return std::unexpected(LoadError{options.package, device, std::move(loaded.error())});
    }
    // load_time is set only after a successful load. A failed or stopped load leaves it nullopt,
    // which the JSON shows as null.
    report.load_time = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  }

  std::expected<tav_driver::HostSession, tav_driver::DriverError> session =
      runtime->host_session(app);
  if (!session) {
    return std::unexpected(SessionError{"session set-up", device, std::move(session.error())});
  }
  // The session must be started before any invoke; set-up and start failures are told apart by
  // their first field.
  if (auto started = session->start(); !started) {
    return std::unexpected(SessionError{"session start", device, std::move(started.error())});
  }
  // Returning here destroys the session before the runtime, per the declaration order noted above.
  return invoke_all(*session, prepared.plan, options, card, on_invocation);
}

}  // namespace tavrun
