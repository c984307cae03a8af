// The host exchange: the command word's place and the startup mark, pages by
// index, the attach order, and calls by name with their slices (paired by
// position) and batch boundaries.
#include <string_view>

#include "field_table.hpp"
#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::HostCall;
using tav_package::HostExchange;
using tav_package::HostPage;
using tav_package::HostSlice;

constexpr Field<HostSlice> SLICE_FIELDS[] = {
    member<&HostSlice::page>("page"),
    member<&HostSlice::page_offset>("page_offset"),
    member<&HostSlice::file_offset>("file_offset"),
    member<&HostSlice::size>("size"),
};

// A list of slices: shown whole, compared by position.
template <std::vector<HostSlice> HostCall::*List>
constexpr Field<HostCall> slices(const char* name) {
  return {name, [](const HostCall& c) { return records_of(SLICE_FIELDS, std::span(c.*List)); },
          nullptr,
          [](const HostCall& a, const HostCall& b) {
            return positional_list_diff(std::span(a.*List), std::span(b.*List),
                                        record_fn(SLICE_FIELDS), changes_fn(SLICE_FIELDS));
          }};
}

constexpr Field<HostCall> CALL_FIELDS[] = {
    member<&HostCall::name>("name"),
    member<&HostCall::command>("command"),
    member<&HostCall::phases>("phases"),
    member<&HostCall::invocations>("invocations"),
    slices<&HostCall::inputs>("inputs"),
    slices<&HostCall::outputs>("outputs"),
    member<&HostCall::input_batch_ends>("input_batch_ends"),
    member<&HostCall::output_batch_ends>("output_batch_ends"),
};

constexpr Field<HostPage> PAGE_FIELDS[] = {
    member<&HostPage::index>("index"),
    member<&HostPage::size>("size"),
};

// The exchange itself is never on one side only: only its changes show.
constexpr Field<HostExchange> EXCHANGE_FIELDS[] = {
    member<&HostExchange::startup_mark>("startup_mark"),
    member<&HostExchange::command_page>("command_page"),
    member<&HostExchange::command_offset>("command_offset"),
    {"pages", nullptr, nullptr,
     [](const HostExchange& a, const HostExchange& b) {
       return keyed_list_diff(
           std::span(a.pages), std::span(b.pages), "index",
           [](const HostPage& p) { return p.index; }, record_fn(PAGE_FIELDS),
           changes_fn(PAGE_FIELDS));
     },
     false},
    member<&HostExchange::attach_order>("attach_order"),
    {"calls", nullptr, nullptr,
     [](const HostExchange& a, const HostExchange& b) {
       return keyed_list_diff(
           std::span(a.calls), std::span(b.calls), "name",
           [](const HostCall& c) { return std::string_view(c.name); }, record_fn(CALL_FIELDS),
           changes_fn(CALL_FIELDS));
     },
     false},
};

}  // namespace

ordered_json diff_host_exchange(const HostExchange& a, const HostExchange& b) {
  return changes_of(std::span<const Field<HostExchange>>(EXCHANGE_FIELDS), a, b);
}

}  // namespace tav_package_diff
