// The command line of tavctl: which command, which cards, and how to report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavctl {

enum class Command : std::uint8_t { List, Who, Health, Validate, SlurmGresConf, SlurmTaskProlog };

// How much `validate` asks of each card.
enum class Level : std::uint8_t {
  Quick,  // health, a 64-tile load and one invocation
  Full,   // health, the 2048-tile canonical load and every call
};

struct Options {
  Command command = Command::List;
  // The cards named on the command line (health and validate); none: every
  // visible card.
  std::vector<std::string> selections;
  Level level = Level::Quick;
  bool json = false;
  // --host-root: discovery below DIR instead of TAV_HOST_ROOT or "/".
  std::optional<std::string> host_root;
  // Files in place of the generated configuration image and bootloader.
  std::optional<std::string> configuration;
  std::optional<std::string> bootloader;
  // slurm gres-conf --node-name: the node's name in slurm.conf (default:
  // the host name up to its first dot, as slurmd takes it).
  std::optional<std::string> node_name;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. The error is the text of a
// usage error (shown after "error: ").
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> args);

// The --help text.
std::string help_text();
// The short reminder printed after a usage error.
std::string usage_text();

// "list", "who", "health", "validate", "slurm gres-conf", "slurm task-prolog".
std::string_view command_name(Command command);

}  // namespace tavctl
