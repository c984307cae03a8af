// TAV_RECORD and the replaying card for a whole process.
#include "tav_record/environment.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tav_driver/platform.hpp"
#include "tav_log/log.hpp"
#include "tav_os/retry.hpp"
#include "tav_package/application.hpp"
#include "tav_record/reader.hpp"
#include "tav_record/recorder.hpp"
#include "tav_record/replay.hpp"

namespace tav_record {
namespace {

// TAV_EMULATOR picks replay when it starts with this; the rest is the recording's path, so
// "replay=run.rec" replays "run.rec".
constexpr std::string_view REPLAY_PREFIX = "replay=";

// Read in pieces this large: the package is hashed as it streams through
// one buffer, never held whole a second time.
constexpr std::size_t DIGEST_BLOCK = std::size_t{1} << 20;

// Owns one XXH3 streaming state and frees it on every return from package_file_digest. Creation
// can give null, which the caller checks before use. Copying is deleted so the state is freed
// once.
struct HashState {
  XXH3_state_t* state = XXH3_createState();
  ~HashState() { XXH3_freeState(state); }
  HashState() = default;
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
};

}  // namespace

// Every failure gives nullopt rather than an error: an empty path, an open that fails, a file that
// is not regular, a failed stat, no hash state or a read error. A recording then simply has no
// package digest. The file is read to its end, with reads cut short by signals retried.
std::optional<std::uint64_t> package_file_digest(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK: a FIFO planted at the path must not hold the run in open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The deleter closes the descriptor on every return once the open has succeeded.
  const auto close_fd =
      std::unique_ptr<const int, void (*)(const int*)>(&fd, [](const int* f) { ::close(*f); });
  struct stat status {};
  // fstat goes on the open descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  HashState hash;
  if (hash.state == nullptr || XXH3_64bits_reset(hash.state) != XXH_OK) return std::nullopt;
  std::vector<std::uint8_t> block(DIGEST_BLOCK);
  for (;;) {
    const ssize_t n = tav_os::retry_eintr([&] { return ::read(fd, block.data(), block.size()); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    (void)XXH3_64bits_update(hash.state, block.data(), static_cast<std::size_t>(n));
  }
  return XXH3_64bits_digest(hash.state);
}

// Holds what the process platform was switched to, and `previous`, the platform to put back;
// `previous` is null when the platform was the Linux one.
struct EnvironmentRecording::Parts {
  std::unique_ptr<ReplayPlatform> replay;
  std::unique_ptr<Recorder> recorder;
  tav_driver::Platform* previous = nullptr;
  // The process platform is restored first, so no call reaches the recorder while it is torn down.
  // The recorder goes before the warning, and before the replay it may wrap. A divergence has been
  // logged already, so the warning is only for a host that stopped while it still followed the
  // recording.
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
// After a move `parts_` is null, hence the checks in both getters.
Recorder* EnvironmentRecording::recorder() const {
  return parts_ ? parts_->recorder.get() : nullptr;
}
ReplayPlatform* EnvironmentRecording::replay() const {
  return parts_ ? parts_->replay.get() : nullptr;
}

void note_application(const tav_package::Application& application) {
  note_application(application, tav_driver::process_platform());
}

// Acts only when the platform is itself a Recorder and the application declares host calls; in
// every other case it does nothing. The command page and offset say where the word is kept.
void note_application(const tav_package::Application& application, tav_driver::Platform& platform) {
  auto* recorder = dynamic_cast<Recorder*>(&platform);
  if (recorder == nullptr || application.host_exchange.calls.empty()) return;
  recorder->keep_command_word(CommandWord{application.host_exchange.command_page,
                                          application.host_exchange.command_offset});
}

// One recorder per card label, each writing "<TAV_RECORD>.<label>": TAV_RECORD=run.rec with label
// "a" gives "run.rec.a". A replay is refused here because it answers as a single card. An unset or
// empty TAV_RECORD gives no recorders.
std::expected<std::vector<std::unique_ptr<Recorder>>, std::string> record_cards_from_environment(
    tav_driver::Platform& inner, std::span<const std::string> labels, std::string_view package_path,
    const std::stop_token& stop) {
  std::vector<std::unique_ptr<Recorder>> recorders;
  if (const char* emulator = std::getenv("TAV_EMULATOR");
      emulator != nullptr && std::string_view(emulator).starts_with(REPLAY_PREFIX)) {
    return std::unexpected(fmt::format(
        "TAV_EMULATOR={}: a recording answers as one card, and this run has {}; select one",
        emulator, labels.size()));
  }
  const char* target = std::getenv("TAV_RECORD");
  if (target == nullptr || *target == '\0') return recorders;
  std::vector<std::string> paths;
  for (const std::string& label : labels) {
    paths.push_back(fmt::format("{}.{}", target, label));
    // Each recorder refuses its own leftover too, but only once the ones
    // before it exist: a run refused then would replace their recordings.
    struct stat status {};
    // lstat makes a symlink at the partial path count as present as well. Every label is checked
    // before any recorder is opened.
    if (::lstat((paths.back() + ".partial").c_str(), &status) == 0) {
      return std::unexpected(
          fmt::format("TAV_RECORD: {0}.partial: exists already: another run is recording to "
                      "{0}, or one was killed (remove it to record there)",
                      paths.back()));
    }
  }
  // The package is hashed once and its digest shared by all the recorders.
  const std::optional<std::uint64_t> digest = package_file_digest(std::string(package_path));
  for (const std::string& path : paths) {
    auto recorder = Recorder::open(inner, path, digest, stop);
    // Returning here destroys the recorders already opened in the vector.
    if (!recorder) return std::unexpected(fmt::format("TAV_RECORD: {}", recorder.error()));
    recorders.push_back(std::move(*recorder));
  }
  return recorders;
}

// Replay comes first, then recording; when both are set, the recorder wraps the replaying card, so
// a replay can itself be recorded.
std::expected<EnvironmentRecording, std::string> record_from_environment(
    std::string_view package_path, const std::stop_token& stop) {
  EnvironmentRecording handle;
  EnvironmentRecording::Parts& parts = *handle.parts_;
  tav_driver::Platform& current = tav_driver::process_platform();
  parts.previous = &current == &tav_driver::linux_platform() ? nullptr : &current;
  std::string replay_path;
  // The package's digest, read once and only when a recording needs it.
  std::optional<std::optional<std::uint64_t>> digested;
  const auto digest = [&] {
    if (!digested) digested = package_file_digest(std::string(package_path));
    return *digested;
  };

  const char* emulator = std::getenv("TAV_EMULATOR");
  if (emulator != nullptr && std::string_view(emulator).starts_with(REPLAY_PREFIX)) {
    const std::string path(std::string_view(emulator).substr(REPLAY_PREFIX.size()));
    auto recording = read_recording_file(path, stop);
    if (!recording) return std::unexpected(fmt::format("cannot replay {}", recording.error()));
    // A damaged recording is refused. One that was only cut short is replayed, with the warning
    // below.
    if (recording->ending.kind == Ending::Kind::damaged) {
      return std::unexpected(
          fmt::format("cannot replay {}: {}", path, recording->ending.describe()));
    }
    // The recorded run's package, or the host departs from it at once.
    const auto recorded = recording->header.package_digest;
    // The check refuses only when both digests are known; if either is missing, the replay goes
    // ahead.
    if (const auto given = digest(); recorded && given && *given != *recorded) {
      return std::unexpected(
          fmt::format("{} is not the package recorded in {}: its digest is {:016x}, the "
                      "recording's {:016x}",
                      package_path, path, *given, *recorded));
    }
    if (!recording->ending.complete()) {
      TAV_LOG_EVENT(tav_log::Level::Warn, "tav_record", "replaying a recording that is not whole",
                    tav_log::text("ending", recording->ending.describe()));
    }
    parts.replay = std::make_unique<ReplayPlatform>(std::move(*recording));
    replay_path = path;
  }

  const char* target = std::getenv("TAV_RECORD");
  if (target != nullptr && *target != '\0') {
    // With a replay, the recorder's inner platform is the replaying card, so the recording holds
    // its answers.
    tav_driver::Platform& inner = parts.replay ? *parts.replay : current;
    auto recorder = Recorder::open(inner, target, digest(), stop);
    if (!recorder) {
      // Nothing was installed, and the replay never began.
      parts.replay.reset();
      return std::unexpected(fmt::format("TAV_RECORD: {}", recorder.error()));
    }
    parts.recorder = std::move(*recorder);
  }

  // The replay is installed before the recorder, so the recorder ends up as the process platform
  // and the replay is reached through it.
  if (parts.replay) {
    tav_driver::set_process_platform(parts.replay.get());
    TAV_LOG_EVENT(tav_log::Level::Warn, "tav_record", "replaying a recording as the TAV card",
                  tav_log::text("recording", replay_path));
  }
  if (parts.recorder) tav_driver::set_process_platform(parts.recorder.get());
  return handle;
}

}  // namespace tav_record
