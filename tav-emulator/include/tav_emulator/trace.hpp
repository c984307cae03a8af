// The ordered record of everything the host asked of the card: system calls
// on the node, kernel requests with their decoded records and results, and
// every host register access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "tav_rules/request_records.hpp"

namespace tav_emulator {

// The request records, decoded as the rules judge them.
using tav_rules::AttachBufferRecord;
using tav_rules::MailboxRecord;
using tav_rules::RequestRecord;
using tav_rules::ValueRecord;

struct TraceEntry {
  enum class Kind : std::uint8_t { Open, Map, Unmap, Close, Request, Read, Write };

  Kind kind = Kind::Read;
  // Read/Write: register offset and value. Map/Unmap: length in `argument`.
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  // Request: the number. Others: 0.
  unsigned long request = 0;
  // Request: the third argument as passed (integer or address).
  std::uint64_t argument = 0;
  // Open/Map/Unmap/Close/Request: the descriptor involved.
  int fd = -1;
  // Open/Map/Unmap/Close/Request: 0 on success, else the errno returned.
  int error = 0;
  RequestRecord record;

  static TraceEntry make(Kind kind, int fd = -1, std::uint64_t argument = 0) {
    TraceEntry entry;
    entry.kind = kind;
    entry.fd = fd;
    entry.argument = argument;
    return entry;
  }
  static TraceEntry access(Kind kind, std::uint32_t offset, std::uint32_t value) {
    TraceEntry entry;
    entry.kind = kind;
    entry.offset = offset;
    entry.value = value;
    return entry;
  }
};

// One host register access, for sequence assertions.
struct Access {
  bool write = false;
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const Access&, const Access&) = default;
};

class Trace {
 public:
  // nullopt keeps everything; 0 keeps nothing. Totals are always counted.
  explicit Trace(std::optional<std::size_t> limit = std::nullopt) : limit_(limit) {}

  void record(const TraceEntry& entry);
  // record(TraceEntry::access(kind, offset, value)), for every register
  // access: the entry is built only when it is kept.
  void record_access(TraceEntry::Kind kind, std::uint32_t offset, std::uint32_t value) {
    if (kind == TraceEntry::Kind::Read) {
      ++total_reads_;
    } else {
      ++total_writes_;
    }
    if (room()) entries_.push_back(TraceEntry::access(kind, offset, value));
  }
  void clear();

  const std::vector<TraceEntry>& entries() const { return entries_; }
  // Entries not kept because of the limit.
  std::size_t dropped() const { return dropped_; }

  // From the kept entries:
  std::vector<Access> accesses() const;  // every register access, in order
  std::vector<std::uint32_t> writes_to(std::uint32_t offset) const;
  std::vector<std::uint32_t> reads_of(std::uint32_t offset) const;
  std::size_t count_reads(std::uint32_t offset) const;
  std::size_t count_writes(std::uint32_t offset) const;
  std::vector<unsigned long> requests() const;  // request numbers, in order
  std::vector<const TraceEntry*> requests_of(unsigned long request) const;
  std::size_t count_requests(unsigned long request) const;
  std::vector<TraceEntry::Kind> kinds() const;

  // Totals since the card was made (or the last clear), kept even when the
  // entries are not.
  std::uint64_t total_reads() const { return total_reads_; }
  std::uint64_t total_writes() const { return total_writes_; }
  const std::map<unsigned long, std::uint64_t>& request_totals() const { return request_totals_; }
  const std::map<unsigned long, std::uint64_t>& refusal_totals() const { return refusal_totals_; }

 private:
  // Whether one more entry is kept; counts it dropped when not.
  bool room() {
    if (limit_ && entries_.size() >= *limit_) {
      ++dropped_;
      return false;
    }
    return true;
  }

  std::optional<std::size_t> limit_;
  std::vector<TraceEntry> entries_;
  std::size_t dropped_ = 0;
  std::uint64_t total_reads_ = 0;
  std::uint64_t total_writes_ = 0;
  std::map<unsigned long, std::uint64_t> request_totals_;
  std::map<unsigned long, std::uint64_t> refusal_totals_;
};

}  // namespace tav_emulator
