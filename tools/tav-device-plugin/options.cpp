// Parsing tav-device-plugin's command line.
#include "options.hpp"

#include <fmt/format.h>

#include "tav_tools/decimal.hpp"
#include "tav_tools/option_words.hpp"

namespace tav_device_plugin {
namespace {

// ASCII ranges, so the answer does not depend on the locale as isalnum's can.
bool alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS label: lower-case letters, digits and '-', neither first nor last.
bool dns_label(std::string_view label) {
  // A label is 1 to 63 characters.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

[[nodiscard]] std::expected<std::chrono::seconds, std::string> parse_interval(
    std::string_view value) {
  // Only 1 to MAX_BRING_UP_INTERVAL seconds pass: "0" and "86401" are refused, as is anything
  // parse_decimal cannot read.
  const std::optional<std::uint64_t> seconds = tav_tools::parse_decimal(value);
  if (!seconds || *seconds < 1 ||
      *seconds > static_cast<std::uint64_t>(MAX_BRING_UP_INTERVAL.count())) {
    return std::unexpected(
        fmt::format("--health-bring-up takes whole seconds from 1 to {}, not \"{}\"",
                    MAX_BRING_UP_INTERVAL.count(), value));
  }
  return std::chrono::seconds(*seconds);
}

}  // namespace

// The name is split at the first '/': "tav.dev/card" gives domain "tav.dev" and local "card";
// "a.b/c/d" leaves "c/d", which fails on its '/'.
bool valid_resource_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view domain = name.substr(0, slash);
  const std::string_view local = name.substr(slash + 1);
  // A DNS subdomain is at most 253 characters in all.
  if (domain.empty() || domain.size() > 253) return false;
  // Each dot-separated label is checked; on the last one find gives npos and substr takes the
  // rest, so "tav..dev", ".tav" and "tav." fail on an empty label.
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    if (!dns_label(domain.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The part after the slash is 1 to 63 characters and begins and ends with a letter or digit:
  // "-card" and "card." fail.
  if (local.empty() || local.size() > 63 || !alphanumeric(local.front()) ||
      !alphanumeric(local.back())) {
    return false;
  }
  for (char c : local) {
    if (!alphanumeric(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  // The lambda below captures `at` by reference, so whatever option_value does with the position
  // carries into this loop.
  for (std::size_t at = 0; at < args.size(); ++at) {
    const tav_tools::OptionWord word = tav_tools::split_option_word(args[at]);
    const auto value = [&](bool takes_value) {
      return tav_tools::option_value(word, word.name, takes_value, args, at);
    };
    // Each flag is read with value(false), so option_value is told it takes no value.
    if (word.name == "--help" || word.name == "-h" || word.name == "--version") {
      auto flag = value(false);
      if (!flag) return std::unexpected(flag.error());
      (word.name == "--version" ? options.version : options.help) = true;
    } else if (word.name == "--kubelet-dir" || word.name == "--host-root") {
      auto path = value(true);
      if (!path) return std::unexpected(path.error());
      // A path option given an empty value is a usage error rather than a directory of "".
      if (path->empty())
        return std::unexpected(fmt::format("{} needs a non-empty value", word.name));
      // A repeated option overwrites the earlier value: the last one given wins.
      if (word.name == "--kubelet-dir") {
        options.kubelet_dir = std::string(*path);
      } else {
        options.host_root = std::string(*path);
      }
    } else if (word.name == "--resource-name") {
      auto name = value(true);
      if (!name) return std::unexpected(name.error());
      // The name is checked here, so the kubelet is never asked to register one it would refuse.
      if (!valid_resource_name(*name)) {
        return std::unexpected(
            fmt::format("--resource-name takes DOMAIN/NAME (a DNS subdomain, then letters, digits, "
                        "'-', '_' or '.'), not \"{}\"",
                        *name));
      }
      options.resource_name = std::string(*name);
    } else if (word.name == "--health-bring-up") {
      auto seconds = value(true);
      if (!seconds) return std::unexpected(seconds.error());
      auto interval = parse_interval(*seconds);
      if (!interval) return std::unexpected(interval.error());
      // Setting the interval is what turns the bring-up checks on; without the option it stays
      // nullopt.
      options.bring_up_interval = *interval;
    } else {
      // Any word that is not a known option, positional arguments included, ends parsing.
      return std::unexpected(fmt::format("unknown argument \"{}\"", args[at]));
    }
  }
  // Help and version are returned with whatever else was parsed; the caller looks at them first.
  return options;
}

std::string help_text() {
  // The defaults come from the same constants Options uses, so the text and the behaviour name the
  // same values.
  return fmt::format(
      "usage: tav-device-plugin [--kubelet-dir DIR] [--host-root DIR] [--resource-name NAME]\n"
      "                         [--health-bring-up SECONDS]\n"
      "\n"
      "Advertises this host's TAV cards to the kubelet as an extended resource and\n"
      "hands them to the containers that ask for it: each container gets its cards'\n"
      "device nodes and TAV_VISIBLE_DEVICES naming them, so they are its cards 0..N-1.\n"
      "Runs until SIGTERM or SIGINT, then removes its socket.\n"
      "\n"
      "options:\n"
      "  --kubelet-dir DIR          the kubelet's device-plugin directory, holding\n"
      "                             kubelet.sock (default {})\n"
      "  --host-root DIR            the host's root as mounted here: cards are\n"
      "                             DIR/dev/tav<N>, described by DIR/sys (default:\n"
      "                             TAV_HOST_ROOT, or /)\n"
      "  --resource-name NAME       the resource pods ask for (default {})\n"
      "  --health-bring-up SECONDS  every SECONDS, bring up each card no process\n"
      "                             holds and release it; a failed bring-up makes\n"
      "                             the card unhealthy until one passes (default:\n"
      "                             off; health is then the node being present)\n"
      "  --help                     this text\n"
      "  --version                  the version\n"
      "\n"
      "environment:\n"
      "  TAV_HOST_ROOT   as --host-root\n"
      "  TAV_EMULATOR    cards=N serves N emulated cards (and is passed on to the\n"
      "                  containers, whose runtimes emulate the same cards; emulated\n"
      "                  cards are not held exclusively across pods)\n"
      "  TAV_LOG, TAV_LOG_FORMAT, NO_COLOR   the log, as in the other tools\n"
      "\n"
      "exit status: 0 stopped by SIGTERM or SIGINT, 1 could not serve, 2 usage error\n",
      DEFAULT_KUBELET_DIR, DEFAULT_RESOURCE_NAME);
}

}  // namespace tav_device_plugin
