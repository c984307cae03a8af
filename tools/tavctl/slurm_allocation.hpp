// What Slurm gave a job of the `tav` generic resource, read from the text of
// `scontrol show job -d`: the node group holding this node (its Nodes= is a
// hostlist expression) and that group's GRES indices, which are positions
// of File= lines in gres.conf, that is of cards in card order.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tav_driver/cards.hpp"

namespace tavctl {

// The generic resource's name in slurm.conf and gres.conf.
inline constexpr std::string_view GRES_NAME = "tav";

// Whether `node` is one of the names the hostlist expression `hostlist`
// ("vm", "vm[1-3,5]", "a[01-10]b,c", "r[1-2]n[1-4]") stands for. The error
// says what in the expression cannot be read.
[[nodiscard]] std::expected<bool, std::string> hostlist_contains(std::string_view hostlist,
                                                                 std::string_view node);

// The indices ("0-1", "0,3", "0-1,4-5") in an IDX list, ascending, each once.
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> parse_index_list(
    std::string_view list);

// The `tav` indices of the node group of `show_job` (the whole text of
// `scontrol show job -d`) whose Nodes= holds `node`, ascending. A group
// without a tav GRES is no indices (the job asked for no cards); no group
// holding `node` or more than one (a heterogeneous job's components, whose
// details come together), a tav GRES without its indices or text that
// cannot be read is an error saying so.
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> job_card_indices(
    std::string_view show_job, std::string_view node);

// The identities of the cards at `indices` among `cards` (the host's cards
// in card order, as gres.conf lists them), comma-separated in card order.
// An index beyond the cards is an error naming it.
[[nodiscard]] std::expected<std::string, std::string> identities_at(
    std::span<const tav_driver::CardEntry> cards, std::span<const std::size_t> indices);

}  // namespace tavctl
