// tavctl's Slurm commands: `slurm gres-conf` writes the gres.conf lines for
// the host's cards and the node's Gres= fragment; `slurm task-prolog` turns
// the job's GRES indices into TAV_VISIBLE_DEVICES for a TaskProlog.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "options.hpp"
#include "tav_driver/cards.hpp"
#include "tav_driver/platform.hpp"
#include "tav_tools/standard_output.hpp"

namespace tavctl {

// The gres.conf text for `cards` (in card order, so that Slurm's index N
// is card N): one `Name=tav File=NODE` line each, under a comment naming its
// identity, and the slurm.conf fragment `NodeName=NODE_NAME Gres=tav:N` as
// a comment. An emulated card (no node for slurmd to stat), a node path
// gres.conf cannot hold, or no card at all is an error.
[[nodiscard]] std::expected<std::string, std::string> gres_conf_text(
    std::span<const tav_driver::CardEntry> cards, std::string_view node_name);

// The TaskProlog line for a job's cards: `export TAV_VISIBLE_DEVICES=LIST`
// (empty: none). `show_job` is the text of `scontrol show job -d`, `node`
// this node's name, `cards` the host's cards in card order. An identity
// that cannot stand in the line is an error, as is anything
// job_card_indices and identities_at refuse.
[[nodiscard]] std::expected<std::string, std::string> task_prolog_line(
    std::string_view show_job, std::string_view node, std::span<const tav_driver::CardEntry> cards);

// Runs `slurm gres-conf` or `slurm task-prolog` for `options`; the exit
// status (0; 1 with the reason on standard error).
int run_slurm_command(tav_tools::CheckedOutput& out, const Options& options,
                      tav_driver::Platform& platform);

}  // namespace tavctl
