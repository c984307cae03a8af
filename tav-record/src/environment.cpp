// TAV_RECORD and the replaying card for a whole process.
#include "tav_record/environment.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tav_driver/platform.hpp"
#include "tav_log/log.hpp"
#include "tav_package/application.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"

namespace tav_record {
namespace {

constexpr std::string_view REPLAY_PREFIX = "replay=";

std::optional<std::uint64_t> file_digest(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return package_digest(std::as_bytes(std::span(bytes)));
}

}  // namespace

struct EnvironmentRecording::Parts {
  std::unique_ptr<ReplayPlatform> replay;
  std::unique_ptr<Recorder> recorder;
  tav_driver::Platform* previous = nullptr;
  ~Parts() {
    if (recorder || replay) tav_driver::set_process_platform(previous);
    recorder.reset();
    if (replay && !replay->finished() && !replay->divergence()) {
      TAV_LOG_EVENT(tav_log::Level::Warn, "tav_record", "the host ended before the recording",
                    tav_log::number("event", replay->position()));
    }
  }
};

EnvironmentRecording::EnvironmentRecording() : parts_(std::make_unique<Parts>()) {}
EnvironmentRecording::~EnvironmentRecording() = default;
EnvironmentRecording::EnvironmentRecording(EnvironmentRecording&&) noexcept = default;
EnvironmentRecording& EnvironmentRecording::operator=(EnvironmentRecording&&) noexcept = default;
Recorder* EnvironmentRecording::recorder() const { return parts_ ? parts_->recorder.get() : nullptr; }
ReplayPlatform* EnvironmentRecording::replay() const {
  return parts_ ? parts_->replay.get() : nullptr;
}

void note_application(const tav_package::Application& application) {
  auto* recorder = dynamic_cast<Recorder*>(&tav_driver::process_platform());
  if (recorder == nullptr || application.host_exchange.calls.empty()) return;
  recorder->keep_command_word(
      CommandWord{application.host_exchange.command_page, application.host_exchange.command_offset});
}

EnvironmentRecording record_from_environment(std::string_view package_path) {
  EnvironmentRecording handle;
  EnvironmentRecording::Parts& parts = *handle.parts_;
  tav_driver::Platform& current = tav_driver::process_platform();
  parts.previous = &current == &tav_driver::linux_platform() ? nullptr : &current;

  const char* emulator = std::getenv("TAV_EMULATOR");
  if (emulator != nullptr && std::string_view(emulator).starts_with(REPLAY_PREFIX)) {
    const std::string path(std::string_view(emulator).substr(REPLAY_PREFIX.size()));
    auto recording = read_recording_file(path);
    if (!recording) {
      TAV_LOG_EVENT(tav_log::Level::Error, "tav_record",
                    "recording cannot be replayed; no card installed",
                    tav_log::text("error", recording.error()));
    } else {
      if (!recording->ending.complete()) {
        TAV_LOG_EVENT(tav_log::Level::Warn, "tav_record", "replaying a recording that is not whole",
                      tav_log::text("ending", recording->ending.describe()));
      }
      parts.replay = std::make_unique<ReplayPlatform>(std::move(*recording));
      tav_driver::set_process_platform(parts.replay.get());
      TAV_LOG_EVENT(tav_log::Level::Warn, "tav_record", "replaying a recording as the TAV card",
                    tav_log::text("recording", path));
    }
  }

  const char* target = std::getenv("TAV_RECORD");
  if (target != nullptr && *target != '\0') {
    parts.recorder = std::make_unique<Recorder>(tav_driver::process_platform(), target,
                                                file_digest(package_path));
    tav_driver::set_process_platform(parts.recorder.get());
  }
  return handle;
}

}  // namespace tav_record
