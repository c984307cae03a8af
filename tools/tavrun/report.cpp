// tavrun's report lines, call table and JSON documents.
#include "report.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>

#include "tav_driver/host_data.hpp"
#include "tav_driver/loader.hpp"

namespace tavrun {
namespace {

using nlohmann::ordered_json;

double milliseconds(std::chrono::nanoseconds time) {
  return std::chrono::duration<double, std::milli>(time).count();
}

// Always 16 zero-padded lowercase hex digits, e.g. 0xabc becomes "0000000000000abc", so digests
// line up and compare as text.
std::string hex_digest(std::uint64_t digest) { return fmt::format("{:016x}", digest); }

}  // namespace

std::string_view call_mode(const tav_package::HostCall& call) {
  // Calls that host_call_reuses_storage accepts are "streaming"; every other call is "whole-call".
  return tav_driver::host_call_reuses_storage(call) ? "streaming" : "whole-call";
}

std::uint64_t output_digest(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become \xNN, e.g. "a\tb" becomes "a\x09b". Bytes from 0x80 up pass
    // unchanged.
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (c == '\\') {
      // A literal backslash is doubled, so "\x09" in a name prints as "\\x09" and cannot be
      // mistaken for an escaped control byte.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string invocation_line(const InvocationRecord& record) {
  return fmt::format("{} {}: {}, {} input bytes, {} output bytes, {:.3f} ms, xxh3 {}\n",
                     printable(record.call), record.invocation, record.mode, record.input_bytes,
                     record.output_bytes, milliseconds(record.time), hex_digest(record.digest));
}

std::string call_table(const tav_package::Application& app) {
  const auto& calls = app.host_exchange.calls;
  // The column starts as wide as the "CALL" heading (4). It widens to the longest name after
  // escaping, since escaping lengthens a name, e.g. "a\tb" takes 6 columns.
  std::size_t width = std::string_view("CALL").size();
  for (const auto& call : calls) width = std::max(width, printable(call.name).size());
  std::string out = fmt::format("{:<{}}  {:>12}  {:>12}  {:>6}  {}\n", "CALL", width, "INPUT",
                                "OUTPUT", "PHASES", "MODE");
  for (const auto& call : calls) {
    out += fmt::format("{:<{}}  {:>12}  {:>12}  {:>6}  {}\n", printable(call.name), width,
                       tav_driver::host_data_size(call.inputs),
                       tav_driver::host_data_size(call.outputs), call.phases, call_mode(call));
  }
  return out;
}

ordered_json package_summary(const std::string& path, const tav_package::Application& app) {
  ordered_json calls = ordered_json::array();
  for (const auto& call : app.host_exchange.calls) {
    calls.push_back({{"name", call.name},
                     {"command", call.command},
                     {"input_bytes", tav_driver::host_data_size(call.inputs)},
                     {"output_bytes", tav_driver::host_data_size(call.outputs)},
                     {"phases", call.phases},
                     {"mode", call_mode(call)}});
  }
  // batches uses the same integer division as the progress line, so both report the same count.
  return {{"path", path},
          {"compiler_version", app.compiler_version},
          {"tiles", app.tiles.size()},
          {"batches", app.tiles.size() / tav_driver::TILES_PER_BATCH},
          {"host_pages", app.host_exchange.pages.size()},
          {"host_calls", std::move(calls)}};
}

ordered_json error_json(const ToolError* error) {
  // No error gives JSON null rather than a missing key, so every document always has an "error"
  // field.
  if (error == nullptr) return nullptr;
  return {{"display", error->display()}, {"debug", error->debug()}};
}

ordered_json load_time_json(const std::optional<std::chrono::nanoseconds>& time) {
  return time ? ordered_json(milliseconds(*time)) : ordered_json(nullptr);
}

ordered_json invocations_json(std::span<const InvocationRecord> records) {
  ordered_json invocations = ordered_json::array();
  for (const InvocationRecord& r : records) {
    // Names go in raw, not through printable(), because the JSON serializer escapes control
    // characters itself.
    invocations.push_back(
        {{"call", r.call},
         {"invocation", r.invocation},
         {"mode", r.mode},
         {"input_bytes", r.input_bytes},
         {"output_bytes", r.output_bytes},
         {"time_ms", milliseconds(r.time)},
         {"xxh3", hex_digest(r.digest)},
         {"output_file", r.output_file ? ordered_json(*r.output_file) : nullptr}});
  }
  return invocations;
}

ordered_json run_document(const RunReport& report, const ToolError* error) {
  // ordered_json keeps insertion order, so fields always come out as package, device, final_mark,
  // load_time_ms, invocations, error.
  ordered_json document;
  document["package"] = report.package ? *report.package : ordered_json(nullptr);
  document["device"] = {{"path", report.device}, {"emulated", report.emulated}};
  document["final_mark"] = report.final_mark;
  document["load_time_ms"] = load_time_json(report.load_time);
  document["invocations"] = invocations_json(report.invocations);
  document["error"] = error_json(error);
  return document;
}

ordered_json list_document(const std::optional<ordered_json>& package, const ToolError* error) {
  ordered_json document;
  document["package"] = package ? *package : ordered_json(nullptr);
  document["error"] = error_json(error);
  return document;
}

}  // namespace tavrun
