// The card's exit report: what the host left behind and what went wrong.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "report_file.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/requests.hpp"

namespace tav_emulator {
namespace {

// The request table's name wins, then the two call numbers for open and map; any other number is
// shown in hex, e.g. "0x1f".
std::string call_name(unsigned long number) {
  if (const auto name = request_name(number)) return std::string(*name);
  if (number == CALL_OPEN) return "open";
  if (number == CALL_MAP) return "map";
  return fmt::format("0x{:x}", number);
}

// Keys follow the numeric order of the std::map, which ordered_json keeps. If two numbers map to
// the same name, the later count overwrites the earlier one.
nlohmann::ordered_json counts_by_name(const std::map<unsigned long, std::uint64_t>& counts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [number, count] : counts) out[call_name(number)] = count;
  return out;
}

}  // namespace

// Keys are filled in a fixed order: the card's own keys first, then the rule checker's, then each
// peripheral's in the order they were added. A later writer using an existing key replaces that
// value.
nlohmann::ordered_json Card::report() const {
  nlohmann::ordered_json r;
  r["node"] = settings_.node;
  r["clock"] = settings_.clock == ClockMode::Virtual ? "virtual" : "real";
  r["requests"] = counts_by_name(trace_.request_totals());
  r["refused_requests"] = counts_by_name(trace_.refusal_totals());
  r["register_reads"] = trace_.total_reads();
  r["register_writes"] = trace_.total_writes();
  r["trace_entries"] = trace_.entries().size();
  r["trace_dropped"] = trace_.dropped();
  r["descriptors_open"] = descriptors_.size();
  r["mappings_open"] = mappings_;
  nlohmann::ordered_json attached = nlohmann::ordered_json::array();
  for (const auto& [slot, a] : attachments_) {
    attached.push_back({{"index", a.index}, {"size", a.size}, {"address", a.address}});
  }
  r["attachments"] = std::move(attached);
  r["attachments_released_at_close"] = released_at_close_;
  r["faulted"] = faulted();
  // When the card has not faulted, the single reason is JSON null rather than an empty string.
  r["fault_reason"] = faulted() ? nlohmann::ordered_json(fault_reason()) : nullptr;
  r["fault_reasons"] = fault_reasons_;
  r["injected_faults"] = injected_;
  nlohmann::ordered_json answered = nlohmann::ordered_json::array();
  for (const MarkAnswer& m : marks_answered_) {
    answered.push_back({{"offset", m.offset}, {"mark", m.mark}, {"occurrence", m.occurrence}});
  }
  r["marks_answered"] = std::move(answered);
  rules_.add_to_report(r);
  for (const auto& peripheral : peripherals_) peripheral->add_to_report(*this, r);
  return r;
}

// The report is handed over as a callback to write_report_file, and that call's result is
// returned.
bool Card::write_report(const std::string& path) const {
  return write_report_file(path, [this] { return report(); });
}

}  // namespace tav_emulator
