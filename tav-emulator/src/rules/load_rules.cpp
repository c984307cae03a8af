// Rules of the load protocol on 0x302C: what the card finds when a batch
// arrives (the transport on buffer 0, attached after 0x3044 was written
// with 0x800; the exchange buffers parked but for the primary eight; every
// image at least 17 frames), the two waits between the last batch and the
// execute mark, and the exchange buffers restored once the load is over.
#include <fmt/format.h>

#include <utility>

#include "../little_endian.hpp"
#include "tav_emulator/card.hpp"
#include "tav_emulator/loader_model.hpp"
#include "tav_emulator/registers.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_emulator {
namespace {

// Slot the transport is expected in; transport_read and the detach paths in session_rules treat
// slot 0 as the transport.
constexpr std::uint32_t TRANSPORT_SLOT = 0;
constexpr std::uint32_t TRANSPORT_SIZE = 0x2842000;
constexpr std::uint32_t MIN_FRAMES = 17;  // 16692 bytes of 992 per frame
constexpr std::size_t SLOTS = 64;
// Mask of the CCSR bits that must read clear while batches arrive; transport_read tests them after
// the exchange controls.
constexpr std::uint32_t GUARD_CCSR_BITS = 0x402;  // bits 1 and 10

// Gives the operational control value for an exchange instance: instances 0 to 7 take the value
// for selector 0, and the rest take selector 1. transport_read expects it for the first eight
// during a load, and restore_due expects it for every instance afterwards.
std::uint32_t operational(std::size_t instance) {
  return exchange_control_value(instance < 8 ? 0 : 1);
}

}  // namespace

void RuleChecker::load_mark(Card& card, std::uint32_t value) {
  // Takes the count of zero reads of 0x302C made since the previous mark and resets it. The reset
  // comes before any early return, so even a mark that is ignored starts a fresh count for the
  // next one.
  const std::uint64_t zero_reads = std::exchange(zero_reads_, 0);
  // Cleared on every mark store; session_store sets it again only after a valid startup mark, so
  // the MarkUnanswered exemption in store covers at most the next 0x302C store.
  startup_answer_unawaited_ = false;
  // Low 16 bits of zero is a clear rather than a mark, and outside the Receiving or Executing
  // phases there is no load to judge.
  if ((value & 0xFFFF) == 0 || !loading(card)) return;
  const LoaderModel& l = *loader(card);
  if (l.phase() == LoaderModel::Phase::Executing) {
    // The final mark: the load ends once it is answered.
    restore_pending_ = true;
    // Clearing this makes the startup mark of the coming session require its own 0x3044 write of
    // 0x800, made after this final mark.
    setup_since_load_end_ = false;
    return;
  }
  // Marks before every initialised tile has arrived are batch marks and are not held to the
  // sentinel wait. With 4 tiles initialised and 3 received, the mark returns here uncounted.
  if (l.tiles_received().size() < l.initialized_tiles()) return;
  count(Rule::SentinelWait);
  // Two zero reads must separate this mark from the previous one. Zero reads that served as a
  // mark's read-back are not counted (see load in register_rules). Example: one zero read since
  // the last mark fails with "1 time(s)".
  if (zero_reads < 2) {
    (void)fail(card, Rule::SentinelWait,
               fmt::format("mark {} after the last batch with 0x302c read as 0 {} time(s) since "
                           "the mark before; the batch's wait and the before-execute sentinel "
                           "wait come first",
                           value & 0xFFFF, zero_reads));
  }
}

// Checks three rules in order and stops at the first broken one. First, buffer 0 must be attached
// with exactly the transport size. Second, buffer 0 must have been prepared before its attach.
// Third, the exchange controls and CCSR must be in their guard state. When checking is off it
// returns true so the caller carries on.
bool RuleChecker::transport_read(Card& card) {
  if (!checking(card)) return true;
  count(Rule::TransportAttached);
  const Attachment* transport = card.attachment(TRANSPORT_SLOT);
  if (transport == nullptr) {
    return fail(card, Rule::TransportAttached,
                "a mark on 0x302c asks for the transport with buffer 0 not attached");
  }
  if (transport->size != TRANSPORT_SIZE) {
    return fail(card, Rule::TransportAttached,
                fmt::format("buffer 0 holds 0x{:x} bytes, the transport 0x{:x}", transport->size,
                            TRANSPORT_SIZE));
  }
  count(Rule::TransportPrepared);
  // attaching() records for each slot whether 0x3044 was written with 0x800 since the previous
  // attach; a missing entry means no attach of buffer 0 was seen.
  const auto prepared = prepared_slots_.find(TRANSPORT_SLOT);
  if (prepared == prepared_slots_.end() || !prepared->second) {
    return fail(card, Rule::TransportPrepared,
                fmt::format("buffer 0 was attached without 0x3044 written with 0x800 before it "
                            "(0x3044 holds 0x{:x})",
                            card.reg(ATTACH_PREPARE)));
  }
  count(Rule::GuardParked);
  // Controls 0 to 7 must hold their operational value and all later ones the parked value; the
  // first mismatch is reported with its index and offset.
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    const std::uint32_t expected = i < 8 ? operational(i) : EXCHANGE_PARKED;
    const std::uint32_t held = card.reg(exchange_control_offset(i));
    if (held != expected) {
      return fail(card, Rule::GuardParked,
                  fmt::format("exchange buffer control {} (0x{:x}) holds 0x{:x} while batches "
                              "arrive, expected 0x{:x}",
                              i, exchange_control_offset(i), held, expected));
    }
  }
  if ((card.reg(CCSR) & GUARD_CCSR_BITS) != 0) {
    return fail(card, Rule::GuardParked,
                fmt::format("CCSR holds 0x{:x} while batches arrive; bits 1 and 10 must be clear",
                            card.reg(CCSR)));
  }
  return true;
}

// Walks the table in 8-byte entries, up to SLOTS of them or as many whole entries as the span
// holds. The frame count is the little-endian word at offset 4 of each entry. Example: a 100-byte
// table gives entries 0 to 11, since slot 12 would need 104 bytes.
bool RuleChecker::batch_table(Card& card, std::span<const std::byte> table) {
  if (!checking(card)) return true;
  // Used only in the failure message; 0 when the card has no loader model.
  const std::size_t batch = loader(card) != nullptr ? loader(card)->batches_received() : 0;
  for (std::size_t slot = 0; slot < SLOTS && slot * 8 + 8 <= table.size(); ++slot) {
    count(Rule::ImageFrames);
    const std::uint32_t frames = le::u32(table, slot * 8 + 4);
    if (frames < MIN_FRAMES) {
      return fail(card, Rule::ImageFrames,
                  fmt::format("batch {} slot {} holds {} frame(s); images are framed from at "
                              "least 16692 bytes, {} frames",
                              batch, slot, frames, MIN_FRAMES));
    }
  }
  return true;
}

void RuleChecker::restore_due(Card& card, const char* when) {
  // restore_pending_ is cleared before the checks, so a load's end is judged once, by whichever
  // detach or close comes first after the final mark.
  if (!restore_pending_ || !checking(card)) return;
  restore_pending_ = false;
  count(Rule::GuardRestored);
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    const std::uint32_t held = card.reg(exchange_control_offset(i));
    if (held != operational(i)) {
      (void)fail(card, Rule::GuardRestored,
                 fmt::format("{} after the load with exchange buffer control {} (0x{:x}) holding "
                             "0x{:x}, operational 0x{:x}",
                             when, i, exchange_control_offset(i), held, operational(i)));
      return;
    }
  }
  // saved_ccsr_ is the CCSR value store() captured when the guard parked instance 0; with no
  // capture the CCSR comparison is skipped.
  if (saved_ccsr_ && card.reg(CCSR) != *saved_ccsr_) {
    (void)fail(card, Rule::GuardRestored,
               fmt::format("{} after the load with CCSR holding 0x{:x}, 0x{:x} before the load",
                           when, card.reg(CCSR), *saved_ccsr_));
  }
}

}  // namespace tav_emulator
