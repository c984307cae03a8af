// Recording and querying the card's trace.
#include "tav_emulator/trace.hpp"

namespace tav_emulator {

// Totals are counted for every entry before the room check, so they keep growing after the stored
// list stops. The query methods below see only stored entries. A request counts as refused when
// its error is non-zero. Kinds other than Read, Write and Request add to no total but are still
// stored when there is room.
void Trace::record(const TraceEntry& entry) {
  switch (entry.kind) {
    case TraceEntry::Kind::Read:
      ++total_reads_;
      break;
    case TraceEntry::Kind::Write:
      ++total_writes_;
      break;
    case TraceEntry::Kind::Request:
      ++request_totals_[entry.request];
      if (entry.error != 0) ++refusal_totals_[entry.request];
      break;
    default:
      break;
  }
  // Entries beyond what room() allows are not stored, though the totals above already counted
  // them.
  if (room()) entries_.push_back(entry);
}

// Resets the stored entries and every total together, so counts taken afterwards start from zero.
void Trace::clear() {
  entries_.clear();
  dropped_ = 0;
  total_reads_ = 0;
  total_writes_ = 0;
  request_totals_.clear();
  refusal_totals_.clear();
}

// Reads and writes in the order they were recorded, with every other kind skipped.
std::vector<Access> Trace::accesses() const {
  std::vector<Access> out;
  for (const auto& e : entries_) {
    if (e.kind == TraceEntry::Kind::Read || e.kind == TraceEntry::Kind::Write) {
      out.push_back(
          Access{.write = e.kind == TraceEntry::Kind::Write, .offset = e.offset, .value = e.value});
    }
  }
  return out;
}

// Only exact offset matches count, with no range or width check. Values come in recorded order.
std::vector<std::uint32_t> Trace::writes_to(std::uint32_t offset) const {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_) {
    if (e.kind == TraceEntry::Kind::Write && e.offset == offset) out.push_back(e.value);
  }
  return out;
}

std::vector<std::uint32_t> Trace::reads_of(std::uint32_t offset) const {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_) {
    if (e.kind == TraceEntry::Kind::Read && e.offset == offset) out.push_back(e.value);
  }
  return out;
}

std::size_t Trace::count_reads(std::uint32_t offset) const {
  std::size_t n = 0;
  // The bool adds as 0 or 1.
  for (const auto& e : entries_) n += e.kind == TraceEntry::Kind::Read && e.offset == offset;
  return n;
}

std::size_t Trace::count_writes(std::uint32_t offset) const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.kind == TraceEntry::Kind::Write && e.offset == offset;
  return n;
}

// Includes refused requests, since the error field is not looked at here.
std::vector<unsigned long> Trace::requests() const {
  std::vector<unsigned long> out;
  for (const auto& e : entries_) {
    if (e.kind == TraceEntry::Kind::Request) out.push_back(e.request);
  }
  return out;
}

// The pointers point into entries_, so a later record that grows the vector, or clear, leaves them
// dangling.
std::vector<const TraceEntry*> Trace::requests_of(unsigned long request) const {
  std::vector<const TraceEntry*> out;
  for (const auto& e : entries_) {
    if (e.kind == TraceEntry::Kind::Request && e.request == request) out.push_back(&e);
  }
  return out;
}

std::size_t Trace::count_requests(unsigned long request) const {
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.kind == TraceEntry::Kind::Request && e.request == request;
  return n;
}

std::vector<TraceEntry::Kind> Trace::kinds() const {
  std::vector<TraceEntry::Kind> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.kind);
  return out;
}

}  // namespace tav_emulator
