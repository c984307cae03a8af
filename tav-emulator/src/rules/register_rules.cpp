// Rules on the register window: the read-backs the host makes after its
// configuration writes, after CCSR writes and after every HSP store, and no
// HSP store while the card's answer to the last mark is on its way. The
// configuration writes are those made after the window was mapped and
// before any protocol register (autoloader, HSP, 0x3044, exchange buffer
// controls) was touched; a host that replays nothing makes none.
#include <fmt/format.h>

#include "tav_emulator/card.hpp"
#include "tav_emulator/registers.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_emulator {
namespace {

constexpr std::uint32_t AUTOLOADER_FIRST = 0x2068;
constexpr std::uint32_t AUTOLOADER_LAST = 0x2070;

bool protocol_register(std::uint32_t offset) {
  return (offset >= AUTOLOADER_FIRST && offset <= AUTOLOADER_LAST) || offset == HSP_SYNC_A ||
         offset == HSP_SYNC_B || offset == ATTACH_PREPARE ||
         exchange_control_instance(offset).has_value();
}

}  // namespace

void RuleChecker::mapped() { configuring_ = true; }

void RuleChecker::store(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (!checking(card)) return;
  if (read_back_) {
    const ReadBack expected = *read_back_;
    read_back_.reset();
    count(expected.rule);
    (void)fail(card, expected.rule,
               fmt::format("write of 0x{:x} to 0x{:x} followed by a write of 0x{:x} to 0x{:x}, "
                           "not by a read of 0x{:x}",
                           expected.value, expected.written, value, offset, expected.read));
    return;
  }
  if (protocol_register(offset)) configuring_ = false;
  read_back_expected(card, offset, value);

  if (offset == ATTACH_PREPARE && value == 0x800) {
    setup_since_attach_ = true;
    setup_since_load_end_ = true;
  }
  if (const auto instance = exchange_control_instance(offset);
      instance && *instance == 0 && value == EXCHANGE_PARKED && loading(card)) {
    // The guard parks instance 0 first, with CCSR still as it found it.
    saved_ccsr_ = card.reg(CCSR);
  }
  if (offset == HSP_SYNC_A || offset == HSP_SYNC_B) {
    count(Rule::MarkUnanswered);
    const bool after_startup = offset == HSP_SYNC_A && startup_answer_unawaited_;
    if (card.completion_pending(offset) && !after_startup) {
      (void)fail(card, Rule::MarkUnanswered,
                 fmt::format("store of 0x{:x} to 0x{:x} while the card's answer to the mark "
                             "before is still on its way",
                             value, offset));
      return;
    }
    if (offset == HSP_SYNC_A) load_mark(card, value);
    if (checking(card) && session(card)) session_store(card, offset, value);
  }
}

void RuleChecker::read_back_expected(Card& /*card*/, std::uint32_t offset, std::uint32_t value) {
  if (offset == CCSR) {
    read_back_ = ReadBack{Rule::CcsrReadBack, offset, value, CCSR};
  } else if (offset == HSP_SYNC_A || offset == HSP_SYNC_B) {
    read_back_ = ReadBack{Rule::MarkReadBack, offset, value, offset};
  } else if (configuring_) {
    read_back_ = ReadBack{Rule::ReplayReadBack, offset, value, CCSR};
  }
}

void RuleChecker::load(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (!checking(card)) return;
  bool read_back = false;
  if (read_back_) {
    const ReadBack expected = *read_back_;
    read_back_.reset();
    count(expected.rule);
    if (offset != expected.read) {
      (void)fail(
          card, expected.rule,
          fmt::format("write of 0x{:x} to 0x{:x} followed by a read of 0x{:x}, not of 0x{:x}",
                      expected.value, expected.written, offset, expected.read));
      return;
    }
    read_back = true;
  }
  if (protocol_register(offset)) configuring_ = false;
  if ((value & 0xFFFF) != 0) return;
  if (offset == HSP_SYNC_A && !read_back) ++zero_reads_;
  if (offset == HSP_SYNC_B && startup_ == Startup::AwaitZero) {
    count(Rule::StartupOrder);
    startup_ = Startup::AwaitAttach;
  }
}

}  // namespace tav_emulator
