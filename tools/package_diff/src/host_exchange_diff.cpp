// The host exchange: the command word's place and the startup mark, pages by
// index, the attach order, and calls by name with their slices (paired by
// position) and batch boundaries.
#include <string_view>

#include "groups.hpp"
#include "list_diff.hpp"

namespace tav_package_diff {
namespace {

using tav_package::HostCall;
using tav_package::HostPage;
using tav_package::HostSlice;

ordered_json slice_record(const HostSlice& s) {
  return {{"page", s.page},
          {"page_offset", s.page_offset},
          {"file_offset", s.file_offset},
          {"size", s.size}};
}

ordered_json slice_changes(const HostSlice& a, const HostSlice& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "page", a.page, b.page);
  changed_value(out, "page_offset", a.page_offset, b.page_offset);
  changed_value(out, "file_offset", a.file_offset, b.file_offset);
  changed_value(out, "size", a.size, b.size);
  return out;
}

ordered_json slices(const std::vector<HostSlice>& list) {
  ordered_json out = ordered_json::array();
  for (const HostSlice& s : list) out.push_back(slice_record(s));
  return out;
}

ordered_json call_record(const HostCall& c) {
  return {{"name", c.name},
          {"command", c.command},
          {"phases", c.phases},
          {"invocations", c.invocations},
          {"inputs", slices(c.inputs)},
          {"outputs", slices(c.outputs)},
          {"input_batch_ends", c.input_batch_ends},
          {"output_batch_ends", c.output_batch_ends}};
}

ordered_json call_changes(const HostCall& a, const HostCall& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "command", a.command, b.command);
  changed_value(out, "phases", a.phases, b.phases);
  changed_value(out, "invocations", a.invocations, b.invocations);
  add_nonempty(
      out, "inputs",
      positional_list_diff(std::span(a.inputs), std::span(b.inputs), slice_record, slice_changes));
  add_nonempty(out, "outputs",
               positional_list_diff(std::span(a.outputs), std::span(b.outputs), slice_record,
                                    slice_changes));
  changed_value(out, "input_batch_ends", a.input_batch_ends, b.input_batch_ends);
  changed_value(out, "output_batch_ends", a.output_batch_ends, b.output_batch_ends);
  return out;
}

}  // namespace

ordered_json diff_host_exchange(const tav_package::HostExchange& a,
                                const tav_package::HostExchange& b) {
  ordered_json out = ordered_json::object();
  changed_value(out, "startup_mark", a.startup_mark, b.startup_mark);
  changed_value(out, "command_page", a.command_page, b.command_page);
  changed_value(out, "command_offset", a.command_offset, b.command_offset);
  add_nonempty(out, "pages",
               keyed_list_diff(
                   std::span(a.pages), std::span(b.pages), "index",
                   [](const HostPage& p) { return p.index; },
                   [](const HostPage& p) {
                     return ordered_json{{"index", p.index}, {"size", p.size}};
                   },
                   [](const HostPage& x, const HostPage& y) {
                     ordered_json c = ordered_json::object();
                     changed_value(c, "size", x.size, y.size);
                     return c;
                   }));
  changed_value(out, "attach_order", a.attach_order, b.attach_order);
  add_nonempty(
      out, "calls",
      keyed_list_diff(
          std::span(a.calls), std::span(b.calls), "name",
          [](const HostCall& c) { return std::string_view(c.name); }, call_record, call_changes));
  return out;
}

}  // namespace tav_package_diff
