// The Slurm commands. gres.conf's File= names each node at the path this
// process finds it by (below --host-root or TAV_HOST_ROOT when given),
// because slurmd, on the same host, stats every File= path at start-up and
// gives up when one is missing; run gres-conf on the node it describes.
#include "slurm_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "slurm_allocation.hpp"
#include "slurm_scontrol.hpp"
#include "tav_runtime/visible_cards.hpp"

namespace tavctl {
namespace {

// Text that stands as one word in gres.conf and in a TaskProlog's export
// line: no spaces, comments, quotes, escapes or hostlist brackets.
// A list of such words may have commas between them.
bool plain_word(std::string_view text, bool list = false) {
  return !text.empty() && std::ranges::all_of(text, [list](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == ':' || c == '+' || c == '@' ||
           (list && c == ',');
  });
}

// The name slurmd gives this node by default: the host name up to its
// first dot.
std::string short_host_name() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "localhost";
  std::string host(name.data());
  return host.substr(0, host.find('.'));
}

const char* environment(const char* name) {
  const char* value =
      std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads use it
  return value == nullptr ? "" : value;
}

[[nodiscard]] std::expected<std::string, std::string> task_prolog(
    std::span<const tav_driver::CardEntry> cards) {
  const std::string_view job_id = environment("SLURM_JOB_ID");
  if (!valid_job_id(job_id)) {
    return std::unexpected(fmt::format(
        "SLURM_JOB_ID is {}: run this as Slurm's TaskProlog",
        job_id.empty() ? std::string("not set") : fmt::format("'{}', not a job id", job_id)));
  }
  auto details = show_job_details(job_id);
  if (!details) return std::unexpected(details.error());
  return task_prolog_line(*details, environment("SLURMD_NODENAME"), cards);
}

}  // namespace

std::expected<std::string, std::string> gres_conf_text(std::span<const tav_driver::CardEntry> cards,
                                                       std::string_view node_name) {
  if (cards.empty()) return std::unexpected("no cards found: there is nothing to declare");
  if (!plain_word(node_name)) {
    return std::unexpected(fmt::format("'{}' cannot be a node's name in slurm.conf", node_name));
  }
  std::string text = fmt::format(
      "# gres.conf for node {}: its {} card{} in card order, so that Slurm's index N\n"
      "# is the card tavctl numbers N. Written by `tavctl slurm gres-conf`.\n",
      node_name, cards.size(), cards.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const tav_driver::CardEntry& card = cards[i];
    if (card.emulated) {
      return std::unexpected(fmt::format(
          "card {} is emulated: it has no device node for slurmd to find (unset TAV_EMULATOR)",
          card.identity));
    }
    if (!plain_word(card.node)) {
      return std::unexpected(
          fmt::format("the node path '{}' cannot stand in gres.conf", card.node));
    }
    text += fmt::format("# {}: {}\nName={} File={}\n", i, card.identity, GRES_NAME, card.node);
  }
  text += fmt::format(
      "# slurm.conf: GresTypes={} and, on this node's line,\n# NodeName={} Gres={}:{}\n", GRES_NAME,
      node_name, GRES_NAME, cards.size());
  return text;
}

std::expected<std::string, std::string> task_prolog_line(
    std::string_view show_job, std::string_view node,
    std::span<const tav_driver::CardEntry> cards) {
  auto indices = job_card_indices(show_job, node);
  if (!indices) return std::unexpected(indices.error());
  auto identities = identities_at(cards, *indices);
  if (!identities) return std::unexpected(identities.error());
  if (!identities->empty() && !plain_word(*identities, true)) {
    return std::unexpected(
        fmt::format("the identities '{}' cannot stand in an export line", *identities));
  }
  return fmt::format("export {}={}\n", tav_driver::VISIBLE_DEVICES_VARIABLE, *identities);
}

int run_slurm_command(tav_tools::CheckedOutput& out, const Options& options,
                      tav_driver::Platform& platform) {
  // Every card of the host: Slurm's indices count them all (a job's own
  // TAV_VISIBLE_DEVICES, if it has one, is what the prolog replaces).
  auto cards =
      tav_driver::list_cards(platform, tav_runtime::host_root_from_environment(options.host_root));
  std::expected<std::string, std::string> text;
  if (!cards) {
    text = std::unexpected(cards.error());
  } else if (options.command == Command::SlurmGresConf) {
    text = gres_conf_text(*cards, options.node_name.value_or(short_host_name()));
  } else {
    text = task_prolog(*cards);
  }
  if (!text) {
    fmt::print(stderr, "tavctl {}: {}\n", command_name(options.command), text.error());
    return 1;
  }
  out.write(*text);
  return 0;
}

}  // namespace tavctl
