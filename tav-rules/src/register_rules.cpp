// Rules on the register window: no access during bring-up; the read-backs
// the host makes after replayed configuration writes, after the guard's
// CCSR writes and after every HSP store; marks that fit in 16 bits; and no
// mark on an HSP register until the host has read it as 0 since its last
// mark there. Replayed writes are those made after the window was mapped
// and before the HSP registers are cleared; the package's configuration
// writes right after a load are plain writes that nothing reads back.
#include <fmt/format.h>

#include <utility>

#include "tav_rules/registers.hpp"
#include "tav_rules/rules.hpp"

namespace tav_rules {
namespace {

constexpr std::uint32_t AUTOLOADER_FIRST = 0x2068;
constexpr std::uint32_t AUTOLOADER_LAST = 0x2070;
constexpr std::uint32_t PREPARE_VALUE = 0x800;

bool protocol_register(std::uint32_t offset) {
  return (offset >= AUTOLOADER_FIRST && offset <= AUTOLOADER_LAST) || offset == HSP_SYNC_A ||
         offset == HSP_SYNC_B || offset == ATTACH_PREPARE ||
         exchange_control_instance(offset).has_value();
}

bool hsp(std::uint32_t offset) { return offset == HSP_SYNC_A || offset == HSP_SYNC_B; }
std::size_t hsp_index(std::uint32_t offset) { return offset == HSP_SYNC_A ? 0 : 1; }

}  // namespace

void RuleChecker::mapped() {
  configuring_ = true;
  replaying_ = false;
  read_back_.reset();
}

void RuleChecker::end_plain_writes(CheckedCard& card, std::optional<std::uint32_t> read) {
  plain_writes_ = false;
  const auto last = std::exchange(plain_hsp_, std::nullopt);
  if (!last) return;
  const auto [offset, value] = *last;
  if (!read) {
    // A plain write: nothing waits for its answer.
    marks_[hsp_index(offset)] = MarkWait{};
    return;
  }
  // Followed by a read, it was a mark (the session's start follows the
  // load as the package's writes do), judged as every mark is, read-back
  // included.
  hsp_write(card, offset, value);
  if (checking(card)) read_back_ = ReadBack{Rule::MarkReadBack, offset, value, offset};
}

void RuleChecker::register_write(CheckedCard& card, std::uint32_t offset, std::uint32_t value) {
  if (!checking(card)) return;
  count(Rule::RegisterAddress);
  count(Rule::BringUpQuiet);
  if (opening_handle_ || bring_up_step_) {
    (void)fail(card, Rule::BringUpQuiet,
               fmt::format("write of 0x{:x} to 0x{:x} during bring-up; it touches no register",
                           value, offset));
    return;
  }
  if (read_back_) {
    const ReadBack expected = *read_back_;
    read_back_.reset();
    if (!expected.maybe_no_replay) {
      count(expected.rule);
      (void)fail(card, expected.rule,
                 fmt::format("write of 0x{:x} to 0x{:x} followed by a write of 0x{:x} to 0x{:x}, "
                             "not by a read of 0x{:x}",
                             expected.value, expected.written, value, offset, expected.read));
      return;
    }
    configuring_ = false;
  }

  const std::optional<std::size_t> instance = exchange_control_instance(offset);
  if (plain_writes_) {
    end_plain_writes(card);
    plain_writes_ = true;
    if (hsp(offset)) plain_hsp_.emplace(offset, value);
  } else {
    if (configuring_ && hsp(offset)) configuring_ = false;  // the clear after a replay
    if (configuring_) {
      read_back_ = ReadBack{Rule::ReplayReadBack, offset, value, CCSR,
                            !replaying_ && protocol_register(offset)};
    } else if (offset == CCSR && guard_engaged_ && last_write_was_exchange_15_) {
      read_back_ = ReadBack{Rule::CcsrReadBack, offset, value, CCSR};
    } else if (hsp(offset)) {
      read_back_ = ReadBack{Rule::MarkReadBack, offset, value, offset};
    }
  }
  if (offset == CCSR) ccsr_ = value;
  if (offset == ATTACH_PREPARE) {
    prepared_ = value == PREPARE_VALUE;
    prepare_value_ = value;
  }
  if (instance) guard_write(*instance, value);
  last_write_was_exchange_15_ = instance == 15;
  if (hsp(offset) && !plain_writes_) hsp_write(card, offset, value);
}

void RuleChecker::hsp_write(CheckedCard& card, std::uint32_t offset, std::uint32_t value) {
  MarkWait& wait = marks_[hsp_index(offset)];
  count(Rule::MarkRange);
  if (value > 0xFFFF) {
    (void)fail(card, Rule::MarkRange,
               fmt::format("store of 0x{:x} to 0x{:x}; a mark fits in 16 bits", value, offset));
    return;
  }
  if (value == 0) return;
  count(Rule::MarkAwaited);
  if (!wait.awaited) {
    (void)fail(card, Rule::MarkAwaited,
               fmt::format("mark {} on 0x{:x} after mark {} there, with the register read {} "
                           "time(s) since (last 0x{:x}) but not as 0 after its read-back",
                           value, offset, wait.mark, wait.reads, wait.last_read));
    return;
  }
  wait = MarkWait{false, value, 0, 0};
  if (offset == HSP_SYNC_A) load_mark(card, value);
  if (checking(card) && session(card)) session_write(card, offset, value);
}

void RuleChecker::register_reads(CheckedCard& card, std::uint32_t offset, std::uint32_t value,
                                 std::uint64_t times) {
  // The first reads may move the protocols on (a read-back due, the end of
  // the package's writes, the startup's wait); from the third on, the same
  // read only adds to what is counted.
  constexpr std::uint64_t MOVING = 3;
  for (std::uint64_t i = 0; i < std::min(times, MOVING); ++i) register_read(card, offset, value);
  if (times <= MOVING || !checking(card)) return;
  const std::uint64_t rest = times - MOVING;
  seen_[static_cast<std::size_t>(Rule::RegisterAddress)] += rest;
  seen_[static_cast<std::size_t>(Rule::BringUpQuiet)] += rest;
  if (!hsp(offset)) return;
  marks_[hsp_index(offset)].reads += rest;
  if (offset == HSP_SYNC_A && (value & 0xFFFF) == 0) zero_reads_ += rest;
}

void RuleChecker::register_read(CheckedCard& card, std::uint32_t offset, std::uint32_t value) {
  if (!checking(card)) return;
  end_plain_writes(card, offset);
  if (!checking(card)) return;
  count(Rule::RegisterAddress);
  count(Rule::BringUpQuiet);
  if (opening_handle_ || bring_up_step_) {
    (void)fail(card, Rule::BringUpQuiet,
               fmt::format("read of 0x{:x} during bring-up; it touches no register", offset));
    return;
  }
  bool mark_read_back = false;
  if (read_back_) {
    const ReadBack expected = *read_back_;
    read_back_.reset();
    if (offset == expected.read) {
      count(expected.rule);
      if (expected.rule == Rule::ReplayReadBack) replaying_ = true;
      mark_read_back = expected.rule == Rule::MarkReadBack;
    } else if (expected.maybe_no_replay) {
      configuring_ = false;
    } else {
      count(expected.rule);
      (void)fail(
          card, expected.rule,
          fmt::format("write of 0x{:x} to 0x{:x} followed by a read of 0x{:x}, not of 0x{:x}",
                      expected.value, expected.written, offset, expected.read));
      return;
    }
  }
  if (offset == CCSR) ccsr_ = value;
  if (!hsp(offset)) return;

  MarkWait& wait = marks_[hsp_index(offset)];
  ++wait.reads;
  wait.last_read = value;
  if ((value & 0xFFFF) != 0 || mark_read_back) return;
  wait.awaited = true;
  if (offset == HSP_SYNC_A) ++zero_reads_;
  if (offset == HSP_SYNC_B && startup_ == Startup::AwaitZero) {
    count(Rule::StartupOrder);
    startup_ = Startup::AwaitAttach;
  }
}

}  // namespace tav_rules
