// The process platform from the environment, its exit and its fork.
#include "platform_selection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <utility>

#include "device_call.hpp"
#include "fork_guard.hpp"
#include "tav_emulator/selection.hpp"
#include "tav_record/environment.hpp"

namespace tav_python {
namespace {

namespace py = pybind11;

// All of it is touched with the GIL held only.
struct Selection {
  std::string settings;                // TAV_EMULATOR as it was at import
  std::optional<std::string> failure;  // why the named platform is not installed
  bool installed = false;              // a card or a recording plays the card
  // Heap-held so that a child of fork can let it go without finishing the
  // parent's recording.
  std::unique_ptr<tav_record::EnvironmentRecording> recording;
  void (*close_runtimes)() = nullptr;
};

Selection& selection() {
  static Selection* held = new Selection;  // never destroyed: the exit hook ends it
  return *held;
}

bool recording_active(const Selection& s) {
  return s.recording && (s.recording->recorder() != nullptr || s.recording->replay() != nullptr);
}

// Runs from Python's atexit, while the interpreter still runs: runtimes are
// closed while the recorder and the card they use still exist.
void finish() {
  Selection& s = selection();
  if (s.close_runtimes != nullptr) s.close_runtimes();
  if (fork_generation() != 0) {
    // The recording's file and the card's report are the parent's to write.
    (void)s.recording.release();
    return;
  }
  s.recording.reset();  // finishes the recording, puts the platform back
  tav_emulator::release_selection();
}

// The tools' recorder and replaying card: what was installed, or why not.
// A FIFO at either path is waited on only until Ctrl-C, which then raises
// KeyboardInterrupt from the import.
[[nodiscard]] std::expected<tav_record::EnvironmentRecording, std::string> start_recording() {
  std::stop_source stop;
  auto recording = [&] {
    StopOnInterrupt interrupt(&stop, HandlerCheck::before);
    py::gil_scoped_release release;
    return tav_record::record_from_environment({}, stop.get_token());
  }();
  raise_pending_signals();
  return recording;
}

}  // namespace

void select_process_platform(py::module_& module, void (*close_runtimes)()) {
  Selection& s = selection();
  s.close_runtimes = close_runtimes;
  const char* raw = std::getenv("TAV_EMULATOR");
  s.settings = raw == nullptr ? std::string() : std::string(raw);
  // The tools stop here with a usage error; the module keeps the reason and
  // raises it from every Runtime.open that would use this platform, so the
  // rest of the module (reading packages) still works.
  auto card = tav_emulator::select_from_environment();
  if (!card) s.failure = card.error();
  auto recording = start_recording();
  if (recording) {
    s.recording = std::make_unique<tav_record::EnvironmentRecording>(std::move(*recording));
  } else if (!s.failure) {
    s.failure = recording.error();
  }
  s.installed = card.value_or(false) || recording_active(s);
  module.add_object("_platform_finish", py::cpp_function(finish));
  py::module_::import("atexit").attr("register")(module.attr("_platform_finish"));
}

tav_driver::Platform& selected_platform() {
  const Selection& s = selection();
  if (s.failure) throw py::value_error(*s.failure);
  if (fork_generation() != 0 && s.installed) {
    throw std::runtime_error(fmt::format(
        "TAV_EMULATOR / TAV_RECORD: the card selected at import belongs to the process this one "
        "was forked from; in a child of fork, open runtimes with emulator= ('{}' for the same "
        "settings)",
        s.settings));
  }
  return tav_driver::process_platform();
}

std::optional<std::string> selected_settings() {
  const Selection& s = selection();
  if (!s.installed || s.settings.empty()) return std::nullopt;
  return s.settings;
}

}  // namespace tav_python
