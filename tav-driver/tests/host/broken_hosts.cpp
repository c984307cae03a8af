// The broken hosts' table and the bends its rows are made of.
#include "broken_hosts.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "tav_driver/requests.hpp"

namespace tav_driver::testing {
namespace {

using namespace std::chrono_literals;

// Copies `N` bytes of the host's record, for a case that alters them.
template <std::size_t N>
std::array<std::byte, N> record_at(std::uintptr_t address) {
  // The bytes are copied out so a case can change them and point the request at the copy, leaving
  // the host's own record untouched. Callers keep the copy in AlteredRecords so it outlives the
  // request.
  std::array<std::byte, N> bytes{};
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), N);
  return bytes;
}

// Writes the least significant byte first whatever the host order: 7 becomes 07 00 00 00, the
// layout the requests test checks for the slot field.
void put32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}
// Inverse of put32: reassembles a 32-bit value from four bytes, lowest first. It is used to read
// the slot number at the start of an attach record.
std::uint32_t get32(const std::byte* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

// A request number the card must refuse as none of the kernel driver's. The first table row
// injects it and expects its hex form in the reason.
constexpr unsigned long UNKNOWN_REQUEST = 0xC008ED99;

// Drops the `n`-th store of `value` to `offset` (every one when `n` is 0).
Bend drop_store(std::uint32_t offset, std::uint32_t value, std::uint64_t n) {
  // The hook gets the offset, the value by reference and the occurrence count k. With n equal to 0
  // the occurrence test is skipped, so every store of value to offset is dropped, as the exchange
  // buffer 12 restore rows need.
  return [=](BreakingPlatform& p) {
    p.on_store = [=](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
      return o == offset && v == value && (n == 0 || k == n) ? Action::Drop : Action::Pass;
    };
  };
}
// Stores `to` instead of the `n`-th store of `value` to `offset`.
Bend alter_store(std::uint32_t offset, std::uint32_t value, std::uint64_t n, std::uint32_t to) {
  // Changes the value in place and lets the store through, so the card sees `to`; only occurrence
  // n matches. For example, 23 altered to 0x10017 keeps 23 (0x17) in the low half but breaks the
  // 16-bit mark range.
  return [=](BreakingPlatform& p) {
    p.on_store = [=](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
      if (o == offset && v == value && k == n) v = to;
      return Action::Pass;
    };
  };
}
// Drops the requests `number` whose occurrence (from 1) is in `which`,
// answering success.
Bend drop_requests(unsigned long number, std::vector<std::uint64_t> which) {
  // Occurrences are counted per request number from 1, so {2, 3, 4} drops the second to fourth
  // detach-buffer and leaves the first.
  return [=](BreakingPlatform& p) {
    p.on_request = [=](unsigned long r, std::uint64_t k, std::uintptr_t&) {
      return r == number && std::ranges::find(which, k) != which.end() ? Action::Drop
                                                                       : Action::Pass;
    };
  };
}
Bend drop_request(unsigned long number, std::uint64_t n) { return drop_requests(number, {n}); }
// Drops the `skip`-th (from 0) read of `offset` made right after a store to
// `after`.
Bend drop_read_back(std::uint32_t offset, std::uint32_t after, int skip = 0) {
  // The counter lives in a shared_ptr so every copy of the hook shares it. Because of the
  // short-circuit, it advances only on loads of offset right after a store to after. The
  // post-increment compares the old value, so skip 4 drops the fifth such read.
  return [=](BreakingPlatform& p) {
    auto seen = std::make_shared<int>(0);
    p.drop_load = [=](std::uint32_t o, std::optional<std::uint32_t> stored) {
      return o == offset && stored == after && (*seen)++ == skip;
    };
  };
}
// Skips the waits after the `n`-th mark `value` on `reg`: every read of
// `wait` (`reg` itself unless given) but the mark's read-back answers 0
// without reaching the card, until the host's next store to `wait`.
Bend skip_wait(std::uint32_t reg, std::uint32_t value, std::uint64_t n,
               std::optional<std::uint32_t> wait = std::nullopt) {
  // The state is shared by both hooks. The marked store arms it, and when the waited register is
  // the marked one, it lets that register's first load through as the read-back. Any later store
  // to the waited register disarms it.
  return [=](BreakingPlatform& p) {
    struct State {
      bool armed = false;
      bool read_back = false;
    };
    const std::uint32_t waited = wait.value_or(reg);
    auto state = std::make_shared<State>();
    p.on_store = [=](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
      // Only the n-th store of value to reg arms the skip. It is tested before the reset branch,
      // so a mark on the waited register itself re-arms rather than resets.
      const bool marked = o == reg && v == value && k == n;
      if (marked) {
        *state = State{true, waited == reg};
      } else if (o == waited) {
        *state = State{};
      }
      return Action::Pass;
    };
    // std::exchange returns the read-back flag and clears it, so only the first armed load can
    // pass, and every later one is dropped. With a separate wait register the flag starts false,
    // so even its first read is dropped.
    p.drop_load = [=](std::uint32_t o, std::optional<std::uint32_t>) {
      if (o != waited || !state->armed) return false;
      return !std::exchange(state->read_back, false);
    };
  };
}
// Sends `number` straight to the card before the first request `before`.
Bend inject_request(unsigned long before, unsigned long number) {
  // Only the first occurrence of before triggers the injected request, whose result is discarded.
  // The host's own request still passes afterwards.
  return [=](BreakingPlatform& p) {
    p.on_request = [&p, before, number](unsigned long r, std::uint64_t k, std::uintptr_t&) {
      if (r == before && k == 1) (void)p.card_request(number);
      return Action::Pass;
    };
  };
}
// Alters the attach record of slot `slot` (the `n`-th attach of it).
Bend alter_attach(AlteredRecords& altered, std::uint32_t slot, std::uint64_t n,
                  std::function<void(std::byte*)> change) {
  // Every attach-buffer record is copied into altered.attach. Only the n-th attach of slot is
  // changed and its argument repointed to the copy; seen advances only for that slot because of
  // the short-circuit. Bytes 0-3 hold the slot, 4-7 the size and 8-15 the address, as the size and
  // address rows write them.
  return [&altered, slot, n, change](BreakingPlatform& p) {
    auto seen = std::make_shared<std::uint64_t>(0);
    p.on_request = [&altered, slot, n, change, seen](unsigned long r, std::uint64_t,
                                                     std::uintptr_t& argument) {
      if (r != REQUEST_ATTACH_BUFFER) return Action::Pass;
      altered.attach = record_at<16>(argument);
      if (get32(altered.attach.data()) != slot || ++*seen != n) return Action::Pass;
      change(altered.attach.data());
      argument = reinterpret_cast<std::uintptr_t>(altered.attach.data());
      return Action::Pass;
    };
  };
}
// Copies in host byte order, the same order in which the records' 64-bit addresses are read back
// with memcpy here.
void put64(std::byte* at, std::uint64_t value) { std::memcpy(at, &value, 8); }

// The scenario's steps with the load of `app` made to fail, nothing after.
std::vector<Step> failed_load(const tav_package::Application& app) {
  // The application is kept by address. The ones passed here are function statics, so the pointer
  // stays valid while the steps run. The steps stop at the failing load, so the card judges only
  // what the host did up to it.
  const auto* a = &app;
  return {
      [](ScenarioHost& h) { return h.initialize(); },
      [](ScenarioHost& h) { return h.replay(); },
      fails([a](ScenarioHost& h) { return h.load(*a); }),
  };
}

// Built once and kept static so the reference, and the steps capturing its address, stay valid.
// Tile 3's first segment starts 0x10 lower, which the row relies on to make the load fail on tile
// 3.
const tav_package::Application& tile_below_loader_address() {
  static const tav_package::Application app = scenario_application(
      [](tav_package::Application& a) { a.tiles[3].segments.front().address -= 0x10; });
  return app;
}

// Attach order {0, 1, 2, 1} names page 1 twice, giving slot 1 a second attach for the PageLayout
// row to alter.
const tav_package::Application& page_named_twice() {
  static const tav_package::Application app = scenario_application([](tav_package::Application& a) {
    a.host_exchange.attach_order = {0, 1, 2, 1};
  });
  return app;
}

// The tool's scenario with a second start after the first re-attachment.
std::vector<Step> second_start() {
  // Inserting before element 6 places the extra start after the first re-attachment. Its 0x3044
  // write is the one the StartupPrepared row drops as the ninth.
  std::vector<Step> steps = reattach_scenario();
  steps.insert(steps.begin() + 6, [](ScenarioHost& h) { return h.start(); });
  return steps;
}

}  // namespace

// Each row gives the rule, a description, text the fault reason must contain and the bend that
// breaks the host. It may also give the error code the request must be refused with (0 for none)
// and steps other than the default scenario. Bends that alter records write into `altered`, which
// the caller must keep alive through the run.
std::vector<BrokenHost> broken_hosts(AlteredRecords& altered) {
  using tav_emulator::Rule;
  // Exchange buffer 3 is three 0x400 strides past buffer 0, 0x6004 in the reason. Buffer 12 is
  // four strides past 0x1B804, where buffers 8-15 start: 0x1B804 + 0x1000 = 0x1C804, the offset
  // the GuardParked reason names.
  const std::uint32_t xb3 = XB0 + 3 * 0x400;
  const std::uint32_t xb12 = 0x1B804 + 4 * 0x400;
  // Equals xb::control(1), bit 1 plus the lowest bit of each field: 0x2 | 0x8 | 0x200 | 0x8000 |
  // 0x200000 = 0x20820A. The exchange buffer 12 restores store this value.
  const std::uint32_t xb_operational_high = 0x2 | (1u << 3) | (1u << 9) | (1u << 15) | (1u << 21);
  // Alters the CCSR stores that follow a store to exchange buffer 15 (the
  // guard's): the `first`-th and later ones.
  const auto alter_guard_ccsr = [](int first) -> Bend {
    return [first](BreakingPlatform& p) {
      auto after_xb15 = std::make_shared<bool>(false);
      auto seen = std::make_shared<int>(0);
      // The flag records whether the previous store went to exchange buffer 15 and is updated
      // after the test, so only a CCSR store directly after one qualifies. seen counts those
      // stores, and from the first-th on, bit 8 (0x100) is flipped. With first 1 the guard's own
      // write is bent; with 2 only the restores after it are.
      p.on_store = [=](std::uint32_t o, std::uint32_t& v, std::uint64_t) {
        if (o == CCSR && *after_xb15 && ++*seen >= first) v ^= 0x100;
        *after_xb15 = o == XB15;
        return Action::Pass;
      };
    };
  };
  // The transport is attached in slot 0, as the reasons naming slot 0 and buffer 0 show.
  const std::uint32_t transport = 0;

  return {
      // --- Kernel requests.
      {Rule::RequestNumber, "an unknown request before the transport attach",
       "request 0xc008ed99, which is none of the kernel driver's",
       inject_request(REQUEST_ATTACH_BUFFER, UNKNOWN_REQUEST)},
      {Rule::HandleOrder, "attach sent twice", "attach on a handle that is attached already",
       inject_request(REQUEST_SET_ID, REQUEST_ATTACH)},
      {Rule::HandleOrder, "attach dropped", "set-id before the handle was attached",
       drop_request(REQUEST_ATTACH, 1), EINVAL},
      {Rule::HandleOrder, "set-ID dropped", "before the handle's ID was set",
       drop_request(REQUEST_SET_ID, 1), EINVAL},
      {Rule::RequestRecord, "transport attach with no record",
       "attach-buffer with a null record address",
       [](BreakingPlatform& p) {
         // A zero argument passes a null record address, which the card must refuse with EFAULT.
         p.on_request = [](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_ATTACH_BUFFER) argument = 0;
           return Action::Pass;
         };
       },
       EFAULT},
      {Rule::RequestRecord, "transport attached with size 0", "attach-buffer of slot 0 with size 0",
       alter_attach(altered, transport, 1, [](std::byte* r) { put32(r + 4, 0); }), EINVAL},
      {Rule::RequestRecord, "transport attached at address 0",
       "attach-buffer of slot 0 at address 0",
       alter_attach(altered, transport, 1, [](std::byte* r) { put64(r + 8, 0); }), EFAULT},
      {Rule::RequestRecord, "transport attached where it wraps around", "wrap around",
       alter_attach(altered, transport, 1, [](std::byte* r) { put64(r + 8, 0xFFFFFFFFFFFFF000u); }),
       EINVAL},
      {Rule::RequestRecord, "mailbox with no record", "icu-mailbox with a null record address",
       [](BreakingPlatform& p) {
         p.on_request = [](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_ICU_MAILBOX) argument = 0;
           return Action::Pass;
         };
       },
       EFAULT},
      {Rule::RequestRecord, "mailbox whose request message is null", "neither may be null",
       [&altered](BreakingPlatform& p) {
         // The argument record stays non-null, but its first 8 bytes, where the message address is
         // kept, are zeroed in a copy.
         p.on_request = [&altered](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r != REQUEST_ICU_MAILBOX) return Action::Pass;
           altered.mailbox_argument = record_at<16>(argument);
           put64(altered.mailbox_argument.data(), 0);
           argument = reinterpret_cast<std::uintptr_t>(altered.mailbox_argument.data());
           return Action::Pass;
         };
       },
       EFAULT},
      {Rule::RequestRecord, "secondary ID with no record",
       "set-secondary-id with a null record address",
       [](BreakingPlatform& p) {
         p.on_request = [](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_SET_SECONDARY_ID) argument = 0;
           return Action::Pass;
         };
       },
       EFAULT},
      {Rule::RequestArgument, "start monitoring with argument 1",
       "with argument 0x1, which must be 0",
       [](BreakingPlatform& p) {
         // Start-monitoring is encoded with _IO and carries no record, so any argument but 0
         // breaks the rule.
         p.on_request = [](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_START_MONITORING) argument = 1;
           return Action::Pass;
         };
       },
       EINVAL},
      {Rule::RequestArgument, "transport detached with a slot above 32 bits",
       "which is not a 32-bit slot",
       [](BreakingPlatform& p) {
         // Setting bit 32 keeps the slot number in the low half but makes the argument too wide
         // for a 32-bit slot. No refusal code is given, so only the fault is checked.
         p.on_request = [](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_DETACH_BUFFER) argument |= std::uintptr_t{1} << 32;
           return Action::Pass;
         };
       }},
      {Rule::SecondaryId, "secondary ID 7", "set-secondary-id with ID 7",
       [&altered](BreakingPlatform& p) {
         p.on_request = [&altered](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_SET_SECONDARY_ID) {
             // The replacement record lives in altered so it stays valid while the card reads it.
             put32(altered.secondary_id.data(), 7);
             argument = reinterpret_cast<std::uintptr_t>(altered.secondary_id.data());
           }
           return Action::Pass;
         };
       },
       EINVAL},
      {Rule::MailboxMessage, "reset request with word 1 set",
       "icu-mailbox message 0x4078020e 0x1 0x0 0x0 0x0",
       [&altered](BreakingPlatform& p) {
         // Two copies are needed: the 16-byte argument, whose first 8 bytes address the message,
         // and the 20-byte message of five 32-bit words. Word 1 is set to 1 and both pointers are
         // redirected to the copies, so the card reads the reset request with one extra word set.
         p.on_request = [&altered](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r != REQUEST_ICU_MAILBOX) return Action::Pass;
           altered.mailbox_argument = record_at<16>(argument);
           std::uint64_t sent = 0;
           std::memcpy(&sent, altered.mailbox_argument.data(), 8);
           altered.message = record_at<20>(static_cast<std::uintptr_t>(sent));
           put32(altered.message.data() + 4, 1);
           put64(altered.mailbox_argument.data(),
                 reinterpret_cast<std::uint64_t>(altered.message.data()));
           argument = reinterpret_cast<std::uintptr_t>(altered.mailbox_argument.data());
           return Action::Pass;
         };
       },
       EINVAL},
      {Rule::BringUpOrder, "accumulate errors dropped",
       "notify-reset after start-monitoring; bring-up continues with accumulate-errors",
       drop_request(REQUEST_ACCUMULATE_ERRORS, 1), EINVAL},
      {Rule::BringUpOrder, "start monitoring again before the transport attach",
       "start-monitoring outside a bring-up",
       inject_request(REQUEST_ATTACH_BUFFER, REQUEST_START_MONITORING)},

      // --- Registers.
      {Rule::RegisterAddress, "a misaligned store after the first replayed write",
       "misaligned register store at offset 0x1002",
       [](BreakingPlatform& p) {
         // The once flag limits the injection to the first store to 0x1000. 0x1002 is not a
         // multiple of 4, and the store goes straight to the card, bypassing the driver.
         auto once = std::make_shared<bool>(false);
         p.after_store = [&p, once](std::uint32_t o, std::uint32_t) {
           if (o == 0x1000 && !std::exchange(*once, true)) p.card_store_at_byte(0x1002, 1);
         };
       }},
      {Rule::RegisterAddress, "a store past the window after the first replayed write",
       "outside the window",
       [](BreakingPlatform& p) {
         auto once = std::make_shared<bool>(false);
         p.after_store = [&p, once](std::uint32_t o, std::uint32_t) {
           // 0x80000 lies outside the mapped window, which the reason names.
           if (o == 0x1000 && !std::exchange(*once, true)) p.card_store_at_byte(0x80000, 1);
         };
       }},
      {Rule::RegisterAddress, "a store once the window is unmapped", "with no window mapped",
       [](BreakingPlatform& p) { p.after_unmap = [&p] { p.card_store_at_byte(0x1000, 1); }; }},
      {Rule::BringUpQuiet, "CCSR read during the ICU reset", "read of 0x2000 during bring-up",
       [](BreakingPlatform& p) {
         p.on_request = [&p](unsigned long r, std::uint64_t, std::uintptr_t&) {
           // The load reaches the card during the reset mailbox request, a point in bring-up the
           // rule keeps free of register access.
           if (r == REQUEST_ICU_MAILBOX) (void)p.card_load(CCSR);
           return Action::Pass;
         };
       }},
      {Rule::BringUpQuiet, "a register written between attach and set-ID",
       "write of 0x5 to 0x1000 during bring-up",
       [](BreakingPlatform& p) {
         p.on_request = [&p](unsigned long r, std::uint64_t, std::uintptr_t&) {
           if (r == REQUEST_SET_ID) p.card_store(0x1000, 5);
           return Action::Pass;
         };
       }},
      {Rule::ReplayReadBack, "every CCSR read-back of the replay dropped",
       "write of 0x1 to 0x1000 followed by a write of 0xa5a5 to 0x1004",
       [](BreakingPlatform& p) {
         // Drops each CCSR load that follows a store to another register, which are the replay's
         // read-backs. A CCSR load after a CCSR store, such as the guard's, still passes.
         p.drop_load = [](std::uint32_t o, std::optional<std::uint32_t> stored) {
           return o == CCSR && stored && *stored != CCSR;
         };
       }},
      {Rule::ReplayReadBack, "another register read before the first CCSR read-back",
       "write of 0x1 to 0x1000 followed by a read of 0x3034, not of 0x2000",
       [](BreakingPlatform& p) {
         auto once = std::make_shared<bool>(false);
         p.after_store = [&p, once](std::uint32_t o, std::uint32_t) {
           // Loads 0x3034 between the first replayed store and its read-back.
           if (o == 0x1000 && !std::exchange(*once, true)) (void)p.card_load(0x3034);
         };
       }},
      {Rule::ReplayReadBack, "a request before the first CCSR read-back",
       "write of 0x1 to 0x1000 followed by detach-buffer, not by a read of 0x2000",
       [](BreakingPlatform& p) {
         auto once = std::make_shared<bool>(false);
         p.after_store = [&p, once](std::uint32_t o, std::uint32_t) {
           // Sends a detach-buffer between the first replayed store and its read-back, so the card
           // sees a request where it expects the CCSR read.
           if (o == 0x1000 && !std::exchange(*once, true)) {
             (void)p.card_request(REQUEST_DETACH_BUFFER, 5);
           }
         };
       }},
      {Rule::CcsrReadBack, "CCSR read-back after the guard's CCSR write dropped",
       "to 0x2000 followed by a write of 0x2 to 0x5404", drop_read_back(CCSR, CCSR)},
      // A wait on the same register would pass for the read-back; the clear
      // of 0x302C is followed by the clear of 0x3030 instead.
      {Rule::MarkReadBack, "read-back of the replay's clear of 0x302c dropped",
       "write of 0x0 to 0x302c followed by a write of 0x0 to 0x3030", drop_read_back(HSP_A, HSP_A)},
      {Rule::MarkReadBack, "read-back of the startup mark dropped",
       "write of 0x1 to 0x302c followed by a read of 0x3030, not of 0x302c",
       drop_read_back(HSP_A, HSP_A, 4)},
      {Rule::MarkRange, "final mark 0x10017", "store of 0x10017 to 0x302c; a mark fits in 16 bits",
       alter_store(HSP_A, 23, 1, 0x10017)},
      {Rule::MarkRange, "first batch mark 0x10001", "store of 0x10001 to 0x302c",
       alter_store(HSP_A, 1, 1, 0x10001)},
      {Rule::MarkAwaited, "the batch's and the sentinel's waits skipped",
       "mark 1 on 0x302c after mark 1 there", skip_wait(HSP_A, 1, 1)},
      {Rule::MarkAwaited, "the execute mark's wait skipped", "mark 23 on 0x302c after mark 1 there",
       skip_wait(HSP_A, 1, 2)},
      {Rule::MarkAwaited, "the final mark's wait skipped", "mark 1 on 0x302c after mark 23 there",
       skip_wait(HSP_A, 23, 1)},
      {Rule::MarkAwaited, "the startup acknowledgement's wait skipped",
       "mark 1 on 0x3030 after mark 1 there", skip_wait(HSP_B, 1, 1)},
      {Rule::MarkAwaited, "the waits of the first call's first phase skipped",
       "mark 1 on 0x3030 after mark 1 there", skip_wait(HSP_B, 1, 2)},
      {Rule::GuardParked, "primary restore of exchange buffer 3 dropped",
       "exchange buffer control 3 (0x6004) last written 0x7fffffa", drop_store(xb3, 0x2, 1)},
      {Rule::GuardParked, "exchange buffer 12 not parked",
       "exchange buffer control 12 (0x1c804) last written 0x0", drop_store(xb12, PARKED, 1)},
      {Rule::GuardParked, "no exchange buffer parked",
       "batch with no exchange buffer parked since buffer 0 was attached",
       [](BreakingPlatform& p) {
         p.on_store = [](std::uint32_t, std::uint32_t& v, std::uint64_t) {
           // Every store of the parked value to any register is dropped, so no exchange buffer is
           // parked before the batch.
           return v == PARKED ? Action::Drop : Action::Pass;
         };
       }},
      {Rule::GuardParked, "guard's CCSR write with bit 8 flipped", "CCSR holds 0x100",
       alter_guard_ccsr(1)},
      {Rule::GuardRestored, "every restore of exchange buffer 12 dropped",
       "detach-buffer after the load with exchange buffer control 12",
       drop_store(xb12, xb_operational_high, 0)},
      {Rule::GuardRestored, "the restores of CCSR with bit 8 flipped",
       "detach-buffer after the load with CCSR holding 0x100", alter_guard_ccsr(2)},
      {Rule::GuardRestored, "a load failing on tile 3 with no restore of exchange buffer 12",
       "detach-buffer after the load with exchange buffer control 12",
       drop_store(xb12, xb_operational_high, 0), 0, failed_load(tile_below_loader_address())},

      // --- Load.
      {Rule::LoadMark, "first batch mark 2", "mark 2 on 0x302c after 0 batch(es)",
       alter_store(HSP_A, 1, 1, 2)},
      {Rule::TransportAttached, "transport attached 4 KiB short",
       "buffer 0 holds 0x2841000 bytes, the transport 0x2842000",
       alter_attach(altered, transport, 1, [](std::byte* r) { put32(r + 4, 0x2841000); })},
      {Rule::TransportAttached, "transport attach dropped",
       "with buffer 0 not attached since the tiles were initialised",
       drop_request(REQUEST_ATTACH_BUFFER, 1)},
      {Rule::TransportPrepared, "0x3044 write before the transport attach dropped",
       "buffer 0 was attached without 0x3044 written with 0x800 right before it",
       drop_store(PREPARE, 0x800, 1)},
      {Rule::ImageFrames, "slot 5 says 16 frames", "batch 0 slot 5 holds 16 frame(s)",
       [](BreakingPlatform& p) {
         // The transport buffer's address is taken from bytes 8-15 of slot 0's attach record and
         // shared between the two hooks; 0 means not yet seen.
         auto transport = std::make_shared<std::uint64_t>(0);
         p.on_request = [transport](unsigned long r, std::uint64_t, std::uintptr_t& argument) {
           if (r == REQUEST_ATTACH_BUFFER) {
             const auto record = record_at<16>(argument);
             if (get32(record.data()) == 0) std::memcpy(transport.get(), record.data() + 8, 8);
           }
           return Action::Pass;
         };
         p.on_store = [transport](std::uint32_t o, std::uint32_t& v, std::uint64_t k) {
           // On the first store of mark 1 to 0x302C, the word at byte 5 * 8 + 4 = 44 of the
           // transport is overwritten with 16. The reason reports this value as slot 5's frame
           // count.
           if (o == HSP_A && v == 1 && k == 1 && *transport != 0) {
             put32(reinterpret_cast<std::byte*>(*transport) + 5 * 8 + 4, 16);
           }
           return Action::Pass;
         };
       }},
      {Rule::SentinelWait, "a mark between the last batch and the sentinel wait",
       "mark 1 after the last batch with 0x302c read as 0 1 time(s)",
       [](BreakingPlatform& p) {
         struct State {
           bool marked = false;
           bool just_stored = false;
           bool done = false;
         };
         // marked turns true at the first store of 1 to HSP_A. just_stored tells whether the last
         // store went to HSP_A, and done limits the injection to one.
         auto state = std::make_shared<State>();
         p.on_store = [state](std::uint32_t o, std::uint32_t& v, std::uint64_t) {
           if (o == HSP_A && v == 1) state->marked = true;
           state->just_stored = o == HSP_A;
           return Action::Pass;
         };
         // The batch wait's first read of 0 (not the read-back): then one
         // more mark, read back.
         p.after_load = [&p, state](std::uint32_t o, std::uint32_t value) {
           if (o != HSP_A || !state->marked || state->done) return;
           // A load right after a store to HSP_A is its read-back and is skipped, clearing the
           // flag. The first later read whose low half is 0 triggers one mark 1 and its read-back,
           // sent straight to the card.
           if (std::exchange(state->just_stored, false) || (value & 0xFFFF) != 0) return;
           state->done = true;
           p.card_store(HSP_A, 1);
           (void)p.card_load(HSP_A);
         };
       }},

      // --- Host exchange session.
      {Rule::StartupPrepared, "0x3044 write before the startup mark dropped",
       "startup mark without its own write of 0x800 to 0x3044 since the last attach or mark "
       "(0x3044 last written 0x800)",
       drop_store(PREPARE, 0x800, 2)},
      {Rule::StartupPrepared, "a second start whose 0x3044 write is dropped",
       "startup mark without its own write of 0x800 to 0x3044", drop_store(PREPARE, 0x800, 9), 0,
       second_start()},
      {Rule::StartupMark, "startup mark 5", "startup mark 0x5 on 0x302c",
       alter_store(HSP_A, 1, 3, 5)},
      {Rule::StartupOrder, "the wait for 0x3030 after the startup mark skipped",
       "detach-all after the startup mark before 0x3030 was read as 0",
       skip_wait(HSP_A, 1, 3, HSP_B)},
      {Rule::StartupOrder, "the wait and the detach-all of the startup skipped",
       "page 0 attached after the startup mark before 0x3030 was read as 0",
       [](BreakingPlatform& p) {
         // Composing two bends works only because they set different hooks: skip_wait sets the
         // store and load hooks, drop_request the request hook. A second assignment to the same
         // hook would replace the first.
         skip_wait(HSP_A, 1, 3, HSP_B)(p);
         drop_request(REQUEST_DETACH_ALL_BUFFERS, 1)(p);
       }},
      {Rule::StartupOrder, "the detach-all of the startup dropped",
       "page 0 attached after the startup mark before the detach-all",
       drop_request(REQUEST_DETACH_ALL_BUFFERS, 1)},
      {Rule::StartupOrder, "the startup acknowledged without waiting or attaching",
       "acknowledgement after the startup mark before 0x3030 was read as 0",
       [](BreakingPlatform& p) {
         skip_wait(HSP_A, 1, 3, HSP_B)(p);
         // The request hook is one skip_wait leaves unset. It drops the first detach-all and
         // attach-buffer occurrences 2 to 4, the attaches after the transport's, so the host
         // acknowledges with no wait and nothing attached.
         p.on_request = [](unsigned long r, std::uint64_t k, std::uintptr_t&) {
           const bool startup = (r == REQUEST_DETACH_ALL_BUFFERS && k == 1) ||
                                (r == REQUEST_ATTACH_BUFFER && k >= 2 && k <= 4);
           return startup ? Action::Drop : Action::Pass;
         };
       }},
      {Rule::StartupOrder, "the startup acknowledged without attaching",
       "acknowledgement after the startup mark before the pages were attached",
       [](BreakingPlatform& p) {
         // The same drops without the skipped wait, so 0x3030 is read as 0 first and the fault is
         // the missing pages.
         p.on_request = [](unsigned long r, std::uint64_t k, std::uintptr_t&) {
           const bool startup = (r == REQUEST_DETACH_ALL_BUFFERS && k == 1) ||
                                (r == REQUEST_ATTACH_BUFFER && k >= 2 && k <= 4);
           return startup ? Action::Drop : Action::Pass;
         };
       }},
      {Rule::PagePrepared, "0x3044 write before the first page attach dropped",
       "page 0 attached without its own write of 0x800 to 0x3044", drop_store(PREPARE, 0x800, 3)},
      {Rule::PagePrepared, "0x3044 write before the second page attach dropped",
       "page 1 attached without its own write of 0x800 to 0x3044", drop_store(PREPARE, 0x800, 4)},
      {Rule::PageLayout, "page 1 attached 16 bytes on", "not on a host page boundary",
       alter_attach(altered, 1, 1,
                    [](std::byte* r) {
                      // Moves the address 16 bytes on, off a 4096-byte page boundary.
                      std::uint64_t address = 0;
                      std::memcpy(&address, r + 8, 8);
                      put64(r + 8, address + 16);
                    })},
      {Rule::PageLayout, "page 1 attached over page 0", "which page 0 holds",
       alter_attach(altered, 1, 1,
                    [](std::byte* r) {
                      // One 4096-byte page lower, onto memory page 0 holds, as the reason expects.
                      std::uint64_t address = 0;
                      std::memcpy(&address, r + 8, 8);
                      put64(r + 8, address - 4096);
                    })},
      {Rule::PageLayout, "a page named twice attached the second time a page further on",
       "page 1 attached with 4096 bytes at 0x",
       alter_attach(altered, 1, 2,
                    [](std::byte* r) {
                      // On slot 1's second attach, the address is moved two pages further on than
                      // the host put it.
                      std::uint64_t address = 0;
                      std::memcpy(&address, r + 8, 8);
                      put64(r + 8, address + 8192);
                    }),
       0, reattach_scenario(page_named_twice())},
      {Rule::Acknowledgement, "first acknowledgement 2",
       "acknowledgement 0x2 on 0x3030; acknowledgements are 1", alter_store(HSP_B, 1, 1, 2)},
      {Rule::Reattach, "detach-all of the first re-attachment dropped",
       "page 0 attached after pages were detached with no detach-all since",
       drop_request(REQUEST_DETACH_ALL_BUFFERS, 2)},
      {Rule::Reattach, "the first re-attachment detaches page 0 first",
       "page 0 detached while page 2, attached after it, is still attached",
       [](BreakingPlatform& p) {
         // A zero argument detaches slot 0 in place of the second detach-buffer, while page 2,
         // attached after page 0, is still attached.
         p.on_request = [](unsigned long r, std::uint64_t k, std::uintptr_t& argument) {
           if (r == REQUEST_DETACH_BUFFER && k == 2) argument = 0;
           return Action::Pass;
         };
       }},
      {Rule::Reattach, "the first re-attachment detaches no page before its detach-all",
       "page 0 attached again at 0x", drop_requests(REQUEST_DETACH_BUFFER, {2, 3, 4})},
  };
}

// Card settings every rule must judge under (a faulted card leaves the host
// polling for 10 seconds, so the clock stays virtual here).
std::vector<std::pair<const char*, tav_emulator::Settings>> broken_settings() {
  // Three settings: immediate answers, answers after three reads (a copy of the first), and
  // answers after 250 us of virtual time. The third starts from defaults rather than a copy, so it
  // sets its own trace limit of 16.
  std::vector<std::pair<const char*, tav_emulator::Settings>> all;
  tav_emulator::Settings at_once;
  at_once.trace_limit = 0;
  all.emplace_back("answers at once", at_once);
  tav_emulator::Settings reads = at_once;
  reads.latency.reads = 3;
  all.emplace_back("answers after three reads", reads);
  tav_emulator::Settings time;
  time.trace_limit = 16;
  time.latency.time = 250us;
  all.emplace_back("answers after 250 us, short trace", time);
  return all;
}

// Stack layers the breaking platform over the card, or over a platform built by around, and keeps
// that platform alive in under_. The base binds to *under before under_ takes the pointer; moving
// the unique_ptr leaves the object, and so the reference, in place.
ScenarioOutcome run_broken(
    const BrokenHost& host, tav_emulator::Settings settings,
    const std::function<std::unique_ptr<Platform>(tav_emulator::Card&)>& around) {
  // The breaking platform owns what it reaches the card through.
  struct Stack final : BreakingPlatform {
    Stack(tav_emulator::Card& card, std::unique_ptr<Platform> under)
        : BreakingPlatform(card, under ? *under : static_cast<Platform&>(card)),
          under_(std::move(under)) {}
    std::unique_ptr<Platform> under_;
  };
  return run_scenario(host.steps, settings, [&](tav_emulator::Card& card) {
    // The bend is applied after the platform is built and before the scenario uses it. The
    // platform is on the heap, so hooks that captured `&p` keep pointing at it when the unique_ptr
    // is returned.
    auto platform = std::make_unique<Stack>(card, around ? around(card) : nullptr);
    if (host.bend) host.bend(*platform);
    return platform;
  });
}

}  // namespace tav_driver::testing
