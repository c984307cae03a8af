// Rules of the host exchange session once an application is loaded: the
// startup (0x3044 written since the load, mark 1 on 0x302C, 0x3030 read as
// 0, the pages attached, then the acknowledgement), acknowledgements of 1,
// 0x3044 written before every page attach, and re-attachment that detaches
// every page, then detaches all, before it attaches again.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "tav_emulator/card.hpp"
#include "tav_emulator/registers.hpp"
#include "tav_emulator/rules.hpp"

namespace tav_emulator {

// Reached from store for stores to 0x302C and 0x3030 during a session, once MarkUnanswered has
// passed. A nonzero mark must equal 1 in all 32 bits, so 0x10001 fails. It also needs a 0x3044
// write of 0x800 since the load ended. Startup then runs AwaitZero, AwaitAttach on a zero read of
// 0x3030 (see load), Attaching on a detach-all, and ends at the acknowledgement.
void RuleChecker::session_store(Card& card, std::uint32_t offset, std::uint32_t value) {
  if (offset == HSP_SYNC_A) {
    if ((value & 0xFFFF) == 0) return;
    count(Rule::StartupMark);
    if (value != 1) {
      (void)fail(card, Rule::StartupMark,
                 fmt::format("startup mark 0x{:x} on 0x302c; the startup mark is 1", value));
      return;
    }
    count(Rule::StartupPrepared);
    if (!setup_since_load_end_) {
      (void)fail(card, Rule::StartupPrepared,
                 fmt::format("startup mark without 0x3044 written with 0x800 since the load ended "
                             "(0x3044 holds 0x{:x})",
                             card.reg(ATTACH_PREPARE)));
      return;
    }
    startup_ = Startup::AwaitZero;
    startup_answer_unawaited_ = true;
    return;
  }
  // The other offset store passes here is 0x3030, so this is an acknowledgement.
  count(Rule::Acknowledgement);
  if (value != 1) {
    (void)fail(card, Rule::Acknowledgement,
               fmt::format("acknowledgement 0x{:x} on 0x3030; acknowledgements are 1", value));
    return;
  }
  // Acknowledgements outside a startup are held only to the value rule.
  if (startup_ == Startup::None) return;
  // An acknowledgement in AwaitZero or AwaitAttach breaks the order, one in Attaching is accepted,
  // and either way the startup ends here.
  count(Rule::StartupOrder);
  if (startup_ == Startup::AwaitZero) {
    (void)fail(card, Rule::StartupOrder,
               "acknowledgement after the startup mark before 0x3030 was read as 0");
  } else if (startup_ == Startup::AwaitAttach) {
    (void)fail(card, Rule::StartupOrder,
               "acknowledgement after the startup mark before the pages were attached");
  }
  startup_ = Startup::None;
}

void RuleChecker::attaching(Card& card, std::uint32_t slot, std::uint32_t size) {
  // The prepared flag is consumed by every attach, in a session or not, so each 0x3044 write of
  // 0x800 covers exactly one attach; transport_read later reads slot 0's entry.
  const bool prepared = std::exchange(setup_since_attach_, false);
  prepared_slots_[slot] = prepared;
  if (!checking(card) || !session(card)) return;
  if (startup_ == Startup::AwaitZero || startup_ == Startup::AwaitAttach) {
    count(Rule::StartupOrder);
    (void)fail(card, Rule::StartupOrder,
               fmt::format("page {} attached after the startup mark before {}", slot,
                           startup_ == Startup::AwaitZero ? "0x3030 was read as 0"
                                                          : "the detach-all that opens an attach"));
    return;
  }
  count(Rule::Reattach);
  if (const Attachment* held = card.attachment(slot); held != nullptr) {
    (void)fail(card, Rule::Reattach,
               fmt::format("page {} attached again ({} bytes) while still attached ({} bytes)",
                           slot, size, held->size));
    return;
  }
  // Only detaching_all clears this flag, so once it is set, a detach-all must come before the next
  // attach.
  if (detached_since_detach_all_) {
    (void)fail(
        card, Rule::Reattach,
        fmt::format("page {} attached after pages were detached with no detach-all since", slot));
    return;
  }
  count(Rule::PagePrepared);
  // Checked last, after the order and re-attach rules, so a page that breaks several rules names
  // only the first.
  if (!prepared) {
    (void)fail(card, Rule::PagePrepared,
               fmt::format("page {} attached without 0x3044 written with 0x800 since the "
                           "previous attach (0x3044 holds 0x{:x})",
                           slot, card.reg(ATTACH_PREPARE)));
  }
}

void RuleChecker::detaching(Card& card, std::uint32_t slot) {
  // Any detach of buffer 0 may end a load. The prepared entry is dropped only while the slot is
  // still attached, before the card removes it.
  if (slot == 0) restore_due(card, "buffer 0 detached");
  if (card.attachment(slot) != nullptr) prepared_slots_.erase(slot);
}

void RuleChecker::detaching_all(Card& card, int fd) {
  // held lists the fd's slots still in prepared_slots_, meaning they were attached and not
  // detached one by one. Example: pages 1 and 3 give "1, 3". It is collected before the entries
  // are erased below.
  std::string held;
  bool transport = false;
  for (const auto& [slot, attachment] : card.attachments()) {
    if (attachment.fd != fd) continue;
    transport = transport || slot == 0;
    // Slots whose detach was asked for (and refused) count as detached.
    if (prepared_slots_.contains(slot)) held += fmt::format("{}{}", held.empty() ? "" : ", ", slot);
  }
  if (transport) restore_due(card, "detach-all");
  // Read after restore_due, so a broken restore rule stops checking and skips the session checks
  // of this detach-all.
  const bool in_session = checking(card) && session(card);
  detached_since_detach_all_ = false;
  for (const auto& [slot, attachment] : card.attachments()) {
    if (attachment.fd == fd) prepared_slots_.erase(slot);
  }
  if (!in_session) return;
  if (startup_ == Startup::AwaitZero) {
    count(Rule::StartupOrder);
    (void)fail(card, Rule::StartupOrder,
               "detach-all after the startup mark before 0x3030 was read as 0");
    return;
  }
  // In AwaitAttach, this detach-all is the one that opens the startup's attach.
  if (startup_ == Startup::AwaitAttach) {
    count(Rule::StartupOrder);
    startup_ = Startup::Attaching;
  }
  count(Rule::Reattach);
  if (!held.empty()) {
    (void)fail(card, Rule::Reattach,
               fmt::format("detach-all with page(s) {} still attached; each page is detached first",
                           held));
  }
}

void RuleChecker::closing(Card& card, int fd) {
  // A close runs restore_due whatever the fd held; buffer 0 being attached only changes the
  // wording of a failure.
  bool transport = false;
  for (const auto& [slot, attachment] : card.attachments()) {
    if (attachment.fd == fd) transport = transport || slot == 0;
  }
  restore_due(card, transport ? "descriptor closed with buffer 0 attached" : "descriptor closed");
  for (const auto& [slot, attachment] : card.attachments()) {
    if (attachment.fd == fd) prepared_slots_.erase(slot);
  }
}

}  // namespace tav_emulator
