// The card's answers to marks on the two HSP synchronisation registers:
// completion after the configured latency, and the injected never-clearing
// mark.
#include <fmt/format.h>

#include "tav_emulator/card.hpp"
#include "tav_emulator/timeline.hpp"
#include "tav_log/span.hpp"

namespace tav_emulator {
namespace {

std::optional<std::size_t> hsp_index(std::uint32_t offset) {
  if (offset == HSP_SYNC_A) return 0;
  if (offset == HSP_SYNC_B) return 1;
  return std::nullopt;
}

}  // namespace

void Card::claim_marks(std::uint32_t offset) {
  if (const auto i = hsp_index(offset)) claimed_[*i] = true;
}

bool Card::marks_claimed(std::uint32_t offset) const {
  const auto i = hsp_index(offset);
  return i && claimed_[*i];
}

bool Card::completion_pending(std::uint32_t offset) const {
  const auto i = hsp_index(offset);
  return i && pending_[*i].has_value();
}

void Card::complete_mark(std::uint32_t offset, std::uint32_t value) {
  if (faulted()) return;
  const auto i = hsp_index(offset);
  if (!i) {
    set_reg(offset, value);
    return;
  }
  const std::uint32_t mark = reg(offset) & 0xFFFF;
  // Host calls repeat one mark on one register: its count is kept at hand.
  const std::pair<std::uint32_t, std::uint32_t> key{offset, mark};
  if (last_occurrences_ == nullptr || last_mark_ != key) {
    last_occurrences_ = &mark_occurrences_[key];
    last_mark_ = key;
  }
  const std::uint64_t occurrence = ++*last_occurrences_;
  if (!settings_.trace_limit || marks_answered_.size() < *settings_.trace_limit) {
    marks_answered_.push_back(MarkAnswer{offset, mark, occurrence});
  }
  for (const auto& stuck : settings_.stuck_marks) {
    if (stuck.offset == offset && (!stuck.mark || *stuck.mark == mark) &&
        (!stuck.occurrence || *stuck.occurrence == occurrence)) {
      injected_.push_back(fmt::format("mark {} on 0x{:x} never cleared", mark, offset));
      fault(fmt::format("mark {} on HSP register 0x{:x} never cleared (injected)", mark, offset));
      return;
    }
  }
  const Latency& latency = settings_.latency;
  if (latency.reads == 0 && latency.time <= std::chrono::nanoseconds::zero()) {
    pending_[*i].reset();
    set_reg(offset, value);
    if (tav_log::spans_enabled()) {
      timeline::mark_answered(trace_process_, offset, mark, mark_written_at_[*i], clock_->now());
    }
    return;
  }
  pending_[*i] =
      Pending{.value = value, .reads_left = latency.reads, .due = clock_->now() + latency.time};
}

void Card::host_wrote_mark(std::uint32_t offset, std::uint32_t value) {
  const auto i = hsp_index(offset);
  if (!i) return;
  // A mark stored before the host saw the one before answered breaks a
  // binding rule (the card has faulted then, which drops the answer); with
  // the rules off, or over an answer no host waits for (the startup mark's,
  // a package's plain write), the store replaces it.
  pending_[*i].reset();
  // Only the trace uses the time: no clock read when nothing records.
  if (tav_log::spans_enabled()) mark_written_at_[*i] = clock_->now();
  if (!claimed_[*i] && (value & 0xFFFF) != 0) complete_mark(offset);
}

void Card::give_due_answer(std::uint32_t offset) {
  const auto i = hsp_index(offset);
  if (!i) return;
  std::optional<Pending>& slot = pending_[*i];
  if (!slot) return;
  // An answer whose time has come counts as given, read or not.
  if (slot->reads_left == 0 && clock_->now() >= slot->due) {
    set_reg(offset, slot->value);
    slot.reset();
  }
}

void Card::settle_mark(std::uint32_t offset) {
  const auto i = hsp_index(offset);
  if (!i) return;
  std::optional<Pending>& slot = pending_[*i];
  if (!slot) return;
  Pending& pending = *slot;
  if (pending.reads_left > 0) {
    --pending.reads_left;
    return;
  }
  if (clock_->now() < pending.due) return;
  if (tav_log::spans_enabled()) {
    timeline::mark_answered(trace_process_, offset, reg(offset) & 0xFFFF, mark_written_at_[*i],
                            clock_->now());
  }
  set_reg(offset, pending.value);
  slot.reset();
}

}  // namespace tav_emulator
