// Rules of the load protocol on 0x302C: batch and execute marks of 1; what
// the card finds when a batch arrives (the transport on buffer 0, attached
// right after 0x3044 was written with 0x800; the exchange buffers parked
// but for the primary eight, CCSR as the guard found it less bits 1 and 10;
// every image at least 17 frames); the two waits between the last batch and
// the execute mark; and, once the guard has parked, all sixteen exchange
// buffers and CCSR restored before the host's next request, whether the
// load succeeded or failed.
#include <fmt/format.h>

#include <utility>

#include "tav_driver/frame.hpp"
#include "tav_driver/loader.hpp"
#include "tav_driver/transport.hpp"
#include "tav_rules/registers.hpp"
#include "tav_rules/rules.hpp"

namespace tav_rules {
namespace {

using tav_driver::TRANSPORT_SIZE;
constexpr std::uint32_t TRANSPORT_SLOT = tav_driver::TRANSPORT_BUFFER_INDEX;
// Images are framed from at least MIN_TILE_IMAGE_SIZE bytes.
constexpr auto MIN_FRAMES =
    static_cast<std::uint32_t>(tav_driver::frame_count(tav_driver::MIN_TILE_IMAGE_SIZE));
constexpr std::uint32_t GUARD_CCSR_MASK = tav_driver::CCSR_PARKED_MASK;

std::uint32_t operational(std::size_t instance) {
  return exchange_control_value(instance < 8 ? 0 : 1);
}

}  // namespace

void RuleChecker::guard_write(std::size_t instance, std::uint32_t value) {
  exchange_[instance] = value;
  // The guard reads CCSR, then parks; it parks only once the transport is
  // attached, so an image or a package that writes the parked value is no
  // guard.
  if (value == EXCHANGE_PARKED && transport_attached_ && !guard_engaged_) {
    guard_engaged_ = true;
    saved_ccsr_ = ccsr_;
  }
}

void RuleChecker::load_mark(CheckedCard& card, std::uint32_t value) {
  const std::uint64_t zero_reads = std::exchange(zero_reads_, 0);
  if (!loading(card)) return;
  if (card.load_phase() == CheckedCard::LoadPhase::Executing) {
    // The final mark: the load ends once it is answered.
    final_mark_written_ = true;
    return;
  }
  count(Rule::LoadMark);
  if (value != 1) {
    (void)fail(card, Rule::LoadMark,
               fmt::format("mark {} on 0x302c after {} batch(es) while the load awaits batches and "
                           "the execute mark, which are 1",
                           value, card.batches_received()));
    return;
  }
  if (!card.all_tiles_received()) return;
  count(Rule::SentinelWait);
  if (zero_reads < 2) {
    (void)fail(card, Rule::SentinelWait,
               fmt::format("mark {} after the last batch with 0x302c read as 0 {} time(s) since "
                           "the mark before; the batch's wait and the before-execute sentinel "
                           "wait come first",
                           value, zero_reads));
  }
}

bool RuleChecker::transport_read(CheckedCard& card) {
  if (!checking(card)) return true;
  count(Rule::TransportAttached);
  const std::optional<std::uint64_t> transport = card.attached_size(TRANSPORT_SLOT);
  if (!transport || !transport_attached_) {
    return fail(card, Rule::TransportAttached,
                "a mark on 0x302c asks for the transport with buffer 0 not attached since the "
                "tiles were initialised");
  }
  if (*transport != TRANSPORT_SIZE) {
    return fail(card, Rule::TransportAttached,
                fmt::format("buffer 0 holds 0x{:x} bytes, the transport 0x{:x}", *transport,
                            TRANSPORT_SIZE));
  }
  count(Rule::TransportPrepared);
  if (!transport_prepared_) {
    return fail(card, Rule::TransportPrepared,
                fmt::format("buffer 0 was attached without 0x3044 written with 0x800 right before "
                            "it (0x3044 last written 0x{:x})",
                            transport_prepare_value_));
  }
  count(Rule::GuardParked);
  if (!guard_engaged_) {
    return fail(card, Rule::GuardParked,
                "batch with no exchange buffer parked since buffer 0 was attached");
  }
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    const std::uint32_t expected = i < 8 ? operational(i) : EXCHANGE_PARKED;
    if (exchange_[i] != expected) {
      return fail(card, Rule::GuardParked,
                  fmt::format("exchange buffer control {} (0x{:x}) last written 0x{:x} while "
                              "batches arrive, expected 0x{:x}",
                              i, exchange_control_offset(i), exchange_[i], expected));
    }
  }
  if (ccsr_ != (saved_ccsr_ & GUARD_CCSR_MASK)) {
    return fail(card, Rule::GuardParked,
                fmt::format("CCSR holds 0x{:x} while batches arrive; the guard found 0x{:x} and "
                            "writes 0x{:x}",
                            ccsr_, saved_ccsr_, saved_ccsr_ & GUARD_CCSR_MASK));
  }
  return true;
}

bool RuleChecker::batch_table(CheckedCard& card, std::span<const std::byte> table) {
  if (!checking(card)) return true;
  const std::size_t batch = card.batches_received();
  using tav_driver::SLOT_ENTRY_SIZE;
  for (std::size_t slot = 0;
       slot < tav_driver::TILES_PER_BATCH && (slot + 1) * SLOT_ENTRY_SIZE <= table.size(); ++slot) {
    count(Rule::ImageFrames);
    const std::uint32_t frames = tav_driver::le::u32(
        table, slot * SLOT_ENTRY_SIZE + offsetof(tav_driver::SlotEntry, frames));
    if (frames < MIN_FRAMES) {
      return fail(card, Rule::ImageFrames,
                  fmt::format("batch {} slot {} holds {} frame(s); images are framed from at "
                              "least 16692 bytes, {} frames",
                              batch, slot, frames, MIN_FRAMES));
    }
  }
  return true;
}

void RuleChecker::restore_due(CheckedCard& card, const std::string& when) {
  if (!guard_engaged_ || !checking(card)) return;
  guard_engaged_ = false;
  const bool succeeded = std::exchange(final_mark_written_, false) && marks_[0].awaited;
  count(Rule::GuardRestored);
  for (std::size_t i = 0; i < EXCHANGE_CONTROLS; ++i) {
    if (exchange_[i] != operational(i)) {
      (void)fail(card, Rule::GuardRestored,
                 fmt::format("{} after the load with exchange buffer control {} (0x{:x}) last "
                             "written 0x{:x}, operational 0x{:x}",
                             when, i, exchange_control_offset(i), exchange_[i], operational(i)));
      return;
    }
  }
  if (ccsr_ != saved_ccsr_) {
    (void)fail(card, Rule::GuardRestored,
               fmt::format("{} after the load with CCSR holding 0x{:x}, 0x{:x} when the guard "
                           "parked",
                           when, ccsr_, saved_ccsr_));
    return;
  }
  // The package's configuration writes follow a load that succeeded.
  plain_writes_ = succeeded;
}

}  // namespace tav_rules
