// Rules of the host exchange session once an application is loaded: the
// startup (its own 0x3044 write, mark 1 on 0x302C, 0x3030 read as 0, the
// pages attached, then the acknowledgement), acknowledgements of 1, each
// page attachment right after its own 0x3044 write, the pages of one attach
// laid out as one arena lays them, and re-attachment that detaches the pages last attached
// first, then detaches all, before it attaches again. A page may be
// attached more than once, and sessions may follow one another.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "tav_os/pages.hpp"
#include "tav_rules/registers.hpp"
#include "tav_rules/rules.hpp"

namespace tav_rules {

std::uint64_t RuleChecker::host_page_size() { return tav_os::page_size(); }

void RuleChecker::session_write(CheckedCard& card, std::uint32_t offset, std::uint32_t value) {
  if (offset == HSP_SYNC_A) {
    count(Rule::StartupMark);
    if (value != 1) {
      (void)fail(card, Rule::StartupMark,
                 fmt::format("startup mark 0x{:x} on 0x302c; the startup mark is 1", value));
      return;
    }
    count(Rule::StartupPrepared);
    if (!std::exchange(prepared_, false)) {
      (void)fail(card, Rule::StartupPrepared,
                 fmt::format("startup mark without its own write of 0x800 to 0x3044 since the "
                             "last attach or mark (0x3044 last written 0x{:x})",
                             prepare_value_));
      return;
    }
    startup_ = Startup::AwaitZero;
    // The host waits on 0x3030, never for this mark's answer.
    marks_[0].awaited = true;
    return;
  }
  count(Rule::Acknowledgement);
  if (value != 1) {
    (void)fail(card, Rule::Acknowledgement,
               fmt::format("acknowledgement 0x{:x} on 0x3030; acknowledgements are 1", value));
    return;
  }
  if (startup_ == Startup::None) return;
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

void RuleChecker::attaching(CheckedCard& card, std::uint32_t slot, std::uint32_t size,
                            std::uint64_t address) {
  const bool prepared = std::exchange(prepared_, false);
  if (!checking(card)) return;
  end_plain_writes(card);
  if (slot == 0 && loading(card)) {
    transport_attached_ = true;
    transport_prepared_ = prepared;
    transport_prepare_value_ = prepare_value_;
    return;
  }
  if (!session(card)) return;
  if (startup_ == Startup::AwaitZero || startup_ == Startup::AwaitAttach) {
    count(Rule::StartupOrder);
    (void)fail(card, Rule::StartupOrder,
               fmt::format("page {} attached after the startup mark before {}", slot,
                           startup_ == Startup::AwaitZero ? "0x3030 was read as 0"
                                                          : "the detach-all that opens an attach"));
    return;
  }
  count(Rule::Reattach);
  if (detached_since_detach_all_) {
    (void)fail(
        card, Rule::Reattach,
        fmt::format("page {} attached after pages were detached with no detach-all since", slot));
    return;
  }
  for (const Page& left : undetached_) {
    if (left.slot == slot && left.address == address) {
      (void)fail(card, Rule::Reattach,
                 fmt::format("page {} attached again at 0x{:x} whose attachment there was never "
                             "detached before the detach-all",
                             slot, address));
      return;
    }
  }
  count(Rule::PagePrepared);
  if (!prepared) {
    (void)fail(card, Rule::PagePrepared,
               fmt::format("page {} attached without its own write of 0x800 to 0x3044 since the "
                           "last attach or startup mark (0x3044 last written 0x{:x})",
                           slot, prepare_value_));
    return;
  }
  page_layout(card, slot, size, address);
  attached_.push_back(Page{slot, address, size});
}

void RuleChecker::page_layout(CheckedCard& card, std::uint32_t slot, std::uint32_t size,
                              std::uint64_t address) {
  // One arena holds the session's pages, each on a host page boundary and
  // none over another; a page named twice is the same page both times.
  count(Rule::PageLayout);
  if (address % page_size_ != 0) {
    (void)fail(
        card, Rule::PageLayout,
        fmt::format("page {} attached at 0x{:x}, not on a host page boundary", slot, address));
    return;
  }
  const std::uint64_t end = address + size;
  for (const Page& other : cycle_) {
    if (other.slot == slot) {
      if (other.address != address || other.size != size) {
        (void)fail(card, Rule::PageLayout,
                   fmt::format("page {} attached with {} bytes at 0x{:x} and with {} bytes at "
                               "0x{:x} in one attach",
                               slot, other.size, other.address, size, address));
        return;
      }
      continue;
    }
    if (address < other.address + other.size && other.address < end) {
      (void)fail(
          card, Rule::PageLayout,
          fmt::format("page {} attached over 0x{:x}..0x{:x}, which page {} holds "
                      "(0x{:x}..0x{:x})",
                      slot, address, end, other.slot, other.address, other.address + other.size));
      return;
    }
  }
  cycle_.push_back(Page{slot, address, size});
}

void RuleChecker::detach_requested(CheckedCard& card, std::uint32_t slot) {
  if (slot == 0 && transport_attached_) {
    transport_attached_ = false;
    return;
  }
  if (!session(card)) return;
  detached_since_detach_all_ = true;
  count(Rule::Reattach);
  const auto held = std::ranges::find_if(attached_.rbegin(), attached_.rend(),
                                         [slot](const Page& page) { return page.slot == slot; });
  if (held == attached_.rend()) return;  // gone with a detach-all already
  if (held != attached_.rbegin()) {
    (void)fail(card, Rule::Reattach,
               fmt::format("page {} detached while page {}, attached after it, is still "
                           "attached; pages are detached last attached first",
                           slot, attached_.back().slot));
    return;
  }
  attached_.pop_back();
}

void RuleChecker::detach_all_requested(CheckedCard& card) {
  transport_attached_ = false;
  if (!session(card)) {
    attached_.clear();
    return;
  }
  if (startup_ == Startup::AwaitZero) {
    count(Rule::StartupOrder);
    (void)fail(card, Rule::StartupOrder,
               "detach-all after the startup mark before 0x3030 was read as 0");
    return;
  }
  if (startup_ == Startup::AwaitAttach) {
    count(Rule::StartupOrder);
    startup_ = Startup::Attaching;
  }
  count(Rule::Reattach);
  // Pages still attached may be another session's; they are judged only
  // if the same page is attached again at the same place.
  undetached_ = std::exchange(attached_, {});
  detached_since_detach_all_ = false;
  cycle_.clear();
}

void RuleChecker::closing(CheckedCard& card, int fd) {
  handles_.erase(fd);
  if (checking(card)) {
    end_plain_writes(card);
    restore_due(card, "descriptor closed");
  }
  read_back_.reset();
  transport_attached_ = false;
  guard_engaged_ = false;
  attached_.clear();
  undetached_.clear();
  cycle_.clear();
  opening_handle_ = false;
  bring_up_step_.reset();
}

}  // namespace tav_rules
