// Recording and replaying for a whole process, from the environment. Tools
// call record_from_environment once, right after selecting the emulator,
// and keep the returned object until main returns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tav_driver {
class Platform;
}
namespace tav_package {
struct Application;
}

namespace tav_record {

class Recorder;
class ReplayPlatform;

// While alive, keeps what record_from_environment installed; its
// destruction finishes the recording and puts the previous platform back.
class EnvironmentRecording {
 public:
  EnvironmentRecording();
  ~EnvironmentRecording();
  EnvironmentRecording(EnvironmentRecording&&) noexcept;
  EnvironmentRecording& operator=(EnvironmentRecording&&) noexcept;

  Recorder* recorder() const;
  ReplayPlatform* replay() const;

 private:
  friend std::expected<EnvironmentRecording, std::string> record_from_environment(
      std::string_view, const std::stop_token&);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// TAV_EMULATOR=replay=<path>: the recording at <path> answers as the card (a
// WARN event says so, another when it is cut). TAV_RECORD=<path> (not
// empty): the process platform, whichever it is now, is wrapped by a
// recorder writing to <path>; the header names the package at
// `package_path` by digest when it is a regular file. Neither set: nothing
// changes.
//
// Everything that would make the run fail later is an error now, before the
// card is opened, naming what is wrong: a recording that cannot be read or
// is damaged, a package other than the recorded one (both digests named), a
// recording path that cannot be written (a directory, a missing directory,
// "<path>.partial" already there). Tools print it and exit 2. A FIFO at
// either path is waited on only until `stop` (the tool's signal stop).
[[nodiscard]] std::expected<EnvironmentRecording, std::string> record_from_environment(
    std::string_view package_path = {}, const std::stop_token& stop = {});

// TAV_RECORD for a run on several cards at once: one recorder per card,
// each wrapping `inner` (the process platform) and handed to that card's
// runtime alone, so each recording holds only its card's calls. The
// recording of card `labels[i]` is "<TAV_RECORD>.<labels[i]>". None when
// TAV_RECORD is unset or empty. A replay (TAV_EMULATOR=replay=...) answers
// as one card and is refused here, as is any path record_from_environment
// would refuse; a leftover "<path>.partial" of any card is refused before
// any recording is created. A FIFO at a path is waited on only until `stop`.
[[nodiscard]] std::expected<std::vector<std::unique_ptr<Recorder>>, std::string>
record_cards_from_environment(tav_driver::Platform& inner, std::span<const std::string> labels,
                              std::string_view package_path = {}, const std::stop_token& stop = {});

// The digest a recording header names the package file at `path` by, read
// at memory speed; nothing when it is not a regular file (a FIFO or device
// is not read for it) or cannot be read.
std::optional<std::uint64_t> package_file_digest(const std::string& path);

// Tells the recorder installed as the process platform, if any, the
// application the run has read: the recording then keeps the command word
// at each signal to the card, so a summary can name each invocation's call.
// Does nothing else, and nothing when the run is not recorded.
void note_application(const tav_package::Application& application);
// The same for the recorder `platform` is, when it is one (a card's own).
void note_application(const tav_package::Application& application, tav_driver::Platform& platform);

}  // namespace tav_record
