// reattach: opens the card, loads the application, starts a host exchange
// session, re-attaches its pages twice and invokes "initialize", "run" and
// "run", reporting each call's output size. Takes no arguments; its inputs
// are fixed (see README.md). The first failure prints "Error: " and the
// error's debug form on standard error and exits with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tav_driver/bootloader.hpp"
#include "tav_driver/cards.hpp"
#include "tav_driver/file_bounds.hpp"
#include "tav_emulator/selection.hpp"
#include "tav_package/application.hpp"
#include "tav_os/bounded_read.hpp"
#include "tav_os/os_error.hpp"
#include "tav_os/utf8.hpp"
#include "tav_record/environment.hpp"
#include "tav_runtime/page_policy.hpp"
#include "tav_runtime/runtime.hpp"
#include "tav_runtime/trace_file.hpp"
#include "tav_runtime/tracing.hpp"
#include "tav_runtime/visible_cards.hpp"
#include "tav_tools/signal_stop.hpp"
#include "tav_tools/standard_output.hpp"

namespace {

constexpr const char* PACKAGE_PATH = "/tmp/tav-canonical-shards.tavexe";
constexpr const char* CONFIGURATION_PATH = "r340-init.tavcfg";
constexpr const char* SDK_ROOT_VARIABLE = "TREMAL_SDK_ENABLED";
constexpr std::uint32_t FINAL_MARK = 23;
constexpr std::array<std::string_view, 3> CALL_SEQUENCE = {"initialize", "run", "run"};

// An operating-system error of a file open or read.
struct OsError {
  int code;
};

// The SDK root variable is unset, or holds bytes that are not UTF-8.
struct EnvironmentError {
  bool present;
  std::string raw;
};

// The package has no host call of a name the scenario invokes.
struct MissingHostCall {
  std::string name;
};

// Every error that can end the run; rendered only through its debug form.
using ToolError = std::variant<OsError, tav_package::PackageError, EnvironmentError,
                               tav_driver::DriverError, MissingHostCall>;

// Quotes `raw`, escaping each byte that is not part of valid UTF-8 as \xNN.
std::string quoted_raw(std::string_view raw) {
  std::string out = "\"";
  while (!raw.empty()) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    std::expected<void, tav_package::Utf8Error> checked = tav_os::check_utf8(bytes);
    std::size_t valid = checked ? raw.size() : checked.error().valid_up_to;
    std::string text = tav_os::debug_quoted(raw.substr(0, valid));
    out += std::string_view(text).substr(1, text.size() - 2);
    raw.remove_prefix(valid);
    if (raw.empty()) break;
    std::size_t bad = std::max<std::size_t>(checked.error().error_len, 1);
    for (std::size_t i = 0; i < bad && !raw.empty(); ++i) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw.front()));
      raw.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string debug(const ToolError& error) {
  struct Render {
    std::string operator()(const OsError& e) const { return tav_os::os_error_debug(e.code); }
    std::string operator()(const tav_package::PackageError& e) const { return e.debug(); }
    std::string operator()(const EnvironmentError& e) const {
      return e.present ? fmt::format("NotUnicode({})", quoted_raw(e.raw)) : "NotPresent";
    }
    std::string operator()(const tav_driver::DriverError& e) const { return e.debug(); }
    std::string operator()(const MissingHostCall& e) const {
      return fmt::format("MissingHostCall({})", tav_os::debug_quoted(e.name));
    }
  };
  return std::visit(Render{}, error);
}

// The file whole, through the bounded reader: a file past `limit` is
// refused as too large.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ToolError> read_whole_file(
    const std::string& path, std::uint64_t limit) {
  auto bytes = tav_os::read_file(path, limit, tav_tools::stop_token());
  if (!bytes) return std::unexpected(OsError{bytes.error().limit != 0 ? EFBIG : bytes.error().code});
  return std::move(*bytes);
}

[[nodiscard]] std::expected<std::string, ToolError> sdk_root() {
  const char* value = std::getenv(SDK_ROOT_VARIABLE);
  if (value == nullptr) return std::unexpected(EnvironmentError{false, {}});
  std::string root(value);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(root.data()), root.size());
  if (!tav_os::check_utf8(bytes)) return std::unexpected(EnvironmentError{true, root});
  return root;
}

// The input a call needs: zeros up to the furthest end of its input slices.
std::vector<std::uint8_t> zero_input(const tav_package::HostCall& call) {
  std::uint64_t length = 0;
  for (const tav_package::HostSlice& slice : call.inputs) {
    length = std::max(length, slice.file_offset + slice.size);
  }
  return std::vector<std::uint8_t>(length, 0);
}

// The scenario after the package has been read. Values are declared in the
// order they are acquired, so every exit releases them in reverse: session,
// SDK root, runtime (closing the device).
[[nodiscard]] std::expected<void, ToolError> run_scenario(
    const tav_package::Application& application, const tav_driver::CardEntry& card,
    tav_tools::CheckedOutput& out) {
  std::expected<std::vector<std::uint8_t>, ToolError> configuration =
      read_whole_file(CONFIGURATION_PATH, tav_driver::CONFIGURATION_IMAGE_MAX_BYTES);
  if (!configuration) return std::unexpected(std::move(configuration.error()));

  tav_runtime::Runtime::OpenOptions open_options;
  open_options.stop = tav_tools::stop_token();
  open_options.pages = tav_runtime::page_policy_from_environment();
  std::expected<tav_runtime::Runtime, tav_driver::DriverError> runtime =
      tav_runtime::Runtime::open(card, *configuration, open_options);
  configuration->clear();
  configuration->shrink_to_fit();
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  std::expected<std::string, ToolError> root = sdk_root();
  if (!root) return std::unexpected(std::move(root.error()));

  {
    std::expected<std::vector<std::uint8_t>, ToolError> bootloader =
        read_whole_file(fmt::format("{}/bin/tav/{}", *root, tav_driver::BOOTLOADER_FILE_NAME),
                        tav_driver::BOOTLOADER_FILE_MAX_BYTES);
    if (!bootloader) return std::unexpected(std::move(bootloader.error()));
    if (auto loaded = runtime->load(application, *bootloader, FINAL_MARK); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
  }

  std::expected<tav_driver::HostSession, tav_driver::DriverError> session =
      runtime->host_session(application);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto started = session->start(); !started) return std::unexpected(std::move(started.error()));
  for (int i = 0; i < 2; ++i) {
    if (auto attached = session->attach(); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
  }

  const std::vector<tav_package::HostCall>& calls = application.host_exchange.calls;
  for (std::string_view name : CALL_SEQUENCE) {
    auto call = std::ranges::find(calls, name, &tav_package::HostCall::name);
    if (call == calls.end()) return std::unexpected(MissingHostCall{std::string(name)});
    std::expected<std::vector<std::uint8_t>, tav_driver::DriverError> output =
        session->invoke(name, zero_input(*call));
    if (!output) return std::unexpected(std::move(output.error()));
    if (!out.write(fmt::format("{}: {} output bytes\n", name, output->size()))) {
      return std::unexpected(OsError{out.error().value_or(EPIPE)});
    }
  }
  if (!out.write("reattach and repeated invocation PASS\n")) {
    return std::unexpected(OsError{out.error().value_or(EPIPE)});
  }
  return {};
}

[[nodiscard]] std::expected<void, ToolError> run(const tav_driver::CardEntry& card,
                                                 tav_tools::CheckedOutput& out) {
  int fd = ::open(PACKAGE_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError{errno});
  std::expected<tav_package::Application, tav_package::PackageError> application =
      tav_package::Application::read(fd);
  if (!application) return std::unexpected(std::move(application.error()));
  tav_record::note_application(*application);
  return run_scenario(*application, card, out);
}

// The run ended with the stop it was asked for, or standard output failed
// (which the exit status reports instead of the error line).
bool stopped_or_output(const ToolError& error, const tav_tools::CheckedOutput& out) {
  if (const auto* e = std::get_if<tav_driver::DriverError>(&error)) {
    if (tav_driver::is_stopped(*e)) return true;
  }
  return tav_tools::stop_signal() != 0 || out.broken_pipe();
}

}  // namespace

int main() {
  // First, while this is the only thread: SIGINT and the like become a stop
  // request that the run honours and unwinds from.
  tav_tools::SignalStop::install();
  tav_tools::CheckedOutput& out = tav_tools::standard_output();
  tav_runtime::init_tracing();
  const auto trace = tav_runtime::TraceFile::from_environment();
  // A mistyped TAV_EMULATOR is a usage error, found before any device.
  if (auto selected = tav_emulator::select_from_environment(); !selected) {
    fmt::print(stderr, "Error: {}\n", selected.error());
    return 2;
  }
  const auto recording = tav_record::record_from_environment(PACKAGE_PATH, tav_tools::stop_token());
  if (!recording) {
    fmt::print(stderr, "Error: {}\n", recording.error());
    return 2;
  }
  // The card: /dev/tav0, or the first of the cards TAV_VISIBLE_DEVICES
  // leaves this process; a list that names no card is a usage error.
  const auto visible = tav_runtime::visible_cards_from_environment();
  const auto card =
      visible ? tav_driver::resolve_selections(tav_driver::process_platform(), *visible, {})
              : std::unexpected(visible.error());
  if (!card) {
    fmt::print(stderr, "Error: {}\n", card.error());
    return 2;
  }
  std::expected<void, ToolError> result = run(card->front(), out);
  // Standard output must have taken every line, the last included.
  out.close();
  if (!result && stopped_or_output(result.error(), out)) {
    return tav_tools::exit_status("reattach", 1, out);
  }
  if (!result || out.error()) {
    const ToolError error = result ? ToolError(OsError{*out.error()}) : result.error();
    fmt::print(stderr, "Error: {}\n", debug(error));
    return 1;
  }
  return tav_tools::exit_status("reattach", 0, out);
}
