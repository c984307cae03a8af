// The command line of tavrun: what to load, where, which host calls to run
// with which inputs, and how to report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrun {

inline constexpr std::string_view DEFAULT_CONFIGURATION = "r340-init.tavcfg";
inline constexpr std::string_view DEFAULT_DEVICE = "/dev/tav0";
// The longest --wait-for-device: a day.
inline constexpr std::uint32_t MAX_WAIT_SECONDS = 86400;
inline constexpr std::uint32_t DEFAULT_FINAL_MARK = 23;
inline constexpr std::string_view SDK_ROOT_VARIABLE = "TREMAL_SDK_ENABLED";
// Below the SDK root; the default bootloader when --bootloader is not given.
inline constexpr std::string_view SDK_BOOTLOADER = "/bin/tav/tile_bootloader_cc_tav21.elf";
// The INPUT that names standard input.
inline constexpr std::string_view STANDARD_INPUT = "-";

// One --call: a host call's name and where its input comes from.
struct CallRequest {
  std::string name;
  // A file of raw bytes, STANDARD_INPUT, or nullopt for zeros.
  std::optional<std::string> input;
};

struct Options {
  std::string package;
  std::string configuration = std::string(DEFAULT_CONFIGURATION);
  // nullopt: SDK_BOOTLOADER below $TREMAL_SDK_ENABLED.
  std::optional<std::string> bootloader;
  // Each --device SEL in the order given: an index or identity among the
  // visible cards, "all", or a node path. Empty: the default card.
  std::vector<std::string> devices;
  // How long to wait for a card another process holds; zero: busy at once.
  std::chrono::seconds wait_for_device{0};
  std::uint32_t final_mark = DEFAULT_FINAL_MARK;
  std::vector<CallRequest> calls;
  std::uint32_t repeat = 1;
  std::optional<std::string> output_dir;
  bool json = false;
  bool quiet = false;
  bool list = false;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. The error is the text of a
// usage error (shown after "error: ").
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args);

// The --help text, defaults included.
std::string help_text();
// The short reminder printed after a usage error.
std::string usage_hint();

}  // namespace tavrun
