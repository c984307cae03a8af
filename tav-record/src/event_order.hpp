// The order of events in a recording: what must have happened before each
// event can (a descriptor open before it is used, a buffer attached before
// the card reads or writes it, a digest right after a signal). The reader
// holds every event it returns to this.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "host_memory.hpp"
#include "tav_driver/little_endian.hpp"
#include "tav_driver/requests.hpp"
#include "tav_record/events.hpp"

namespace tav_record::detail {

// The order of events: what must have happened before each one can.
class EventOrder {
 public:
  // The event's kind is kept as `previous_` even when it is at fault; a digest or card write that
  // comes next is judged by what stood just before it. An empty fault string means the event is in
  // order.
  [[nodiscard]] std::optional<std::string> check(const Event& event) {
    std::string fault = std::visit([&](const auto& e) { return step(e); }, event);
    previous_ = event.index();
    if (fault.empty()) return std::nullopt;
    return fault;
  }

 private:
  // A result must be 0 or above, or exactly -1, and it is -1 just when there is an error: result
  // -1 with error 0 fails, and so does result 0 with error 5.
  static std::string errors(std::int32_t result, std::int32_t error) {
    if (result < -1) return "a result below -1";
    if ((result == -1) != (error != 0)) return "an error that does not match its result";
    return {};
  }
  std::string step(const OpenEvent& e) {
    // An open's result is a descriptor, so any negative result is taken as -1 for the check. A
    // non-negative result joins the open set.
    if (auto f = errors(e.result < 0 ? -1 : 0, e.error); !f.empty()) return f;
    if (e.result >= 0) fds_.insert(e.result);
    return {};
  }
  std::string step(const MapEvent& e) {
    if (!fds_.contains(e.fd)) return "a mapping of a descriptor that is not open";
    // Only one window is tracked: a success sets it, and a successful unmap clears it.
    if (e.mapped == (e.error != 0)) return "an error that does not match its result";
    if (e.mapped) mapped_ = true;
    return {};
  }
  std::string step(const UnmapEvent& e) {
    if (!mapped_) return "an unmapping with no window mapped";
    if (auto f = errors(e.result, e.error); !f.empty()) return f;
    if (e.result == 0) mapped_ = false;
    return {};
  }
  std::string step(const CloseEvent& e) {
    if (!fds_.contains(e.fd)) return "a close of a descriptor that is not open";
    if (auto f = errors(e.result, e.error); !f.empty()) return f;
    // The descriptor leaves the open set whatever the close's result was.
    fds_.erase(e.fd);
    return {};
  }
  std::string step(const RequestEvent& e) {
    if (!fds_.contains(e.fd)) return "a request on a descriptor that is not open";
    if (auto f = errors(e.result, e.error); !f.empty()) return f;
    // A sent or returned record may be empty or of the request's full size; only the ICU mailbox
    // also allows the shorter MailboxArgument size.
    const std::size_t size = detail::record_size(e.number);
    const std::size_t short_size =
        e.number == tav_driver::REQUEST_ICU_MAILBOX ? sizeof(tav_driver::MailboxArgument) : size;
    for (const auto* record : {&e.sent, &e.returned}) {
      if (!record->empty() && record->size() != size && record->size() != short_size) {
        return fmt::format("a {} record of {} bytes", request_label(e.number), record->size());
      }
    }
    // A failed request changes no buffer state, so the attach and detach bookkeeping below sees
    // only successes.
    if (e.result != 0) return {};
    if (e.number == tav_driver::REQUEST_ATTACH_BUFFER) {
      if (e.sent.size() != size) {
        return fmt::format("an attach-buffer record of {} bytes", e.sent.size());
      }
      // An attach needs the full record. Its size and index are read little-endian at the struct's
      // field offsets. Attaching an index again replaces the size held for it.
      const std::uint32_t size_field = tav_driver::le::u32(e.sent, offsetof(tav_driver::AttachBufferData, size));
      if (size_field == 0) return "an attached buffer of no bytes";
      buffers_[tav_driver::le::u32(e.sent, offsetof(tav_driver::AttachBufferData, index))] = size_field;
    } else if (e.number == tav_driver::REQUEST_DETACH_BUFFER) {
      // The argument is the buffer index; detaching one that is not attached changes nothing.
      buffers_.erase(static_cast<std::uint32_t>(e.argument));
    } else if (e.number == tav_driver::REQUEST_DETACH_ALL_BUFFERS) {
      buffers_.clear();
    }
    return {};
  }
  // A register access the window cannot take (none mapped, outside it,
  // misaligned) is the host's fault to judge, not the file's.
  std::string step(const ReadEvent&) { return {}; }
  std::string step(const WriteEvent&) { return {}; }
  std::string step(const PollEvent&) { return {}; }
  std::string step(const NowEvent&) { return {}; }
  std::string step(const SleepEvent&) { return {}; }
  // A run of digests is allowed after one store, since each digest may follow the store or another
  // digest. Kept bytes are allowed only for a slot table, or for a whole range of at most
  // MAX_KEPT_RANGE bytes.
  std::string step(const DigestEvent& e) {
    if (previous_ != index_of<WriteEvent>() && previous_ != index_of<DigestEvent>()) {
      return "a digest that follows no signal to the card";
    }
    if (!e.kept.empty() && !e.keeps_slot_table() &&
        !(e.keeps_whole_range() && e.length <= MAX_KEPT_RANGE)) {
      return fmt::format("{} bytes kept of a digest of bytes [{}, {})", e.kept.size(), e.offset,
                         e.offset + e.length);
    }
    return region(e.buffer, e.offset, e.length, "digest");
  }
  std::string step(const PageWriteEvent& e) {
    // Card writes into host memory come after a register read or another card write, so several
    // may follow one read.
    if (previous_ != index_of<ReadEvent>() && previous_ != index_of<PageWriteEvent>()) {
      return "a card write that follows no register read";
    }
    if (e.bytes.empty()) return "a card write of no bytes";
    return region(e.buffer, e.offset, e.bytes.size(), "card write");
  }

  std::string region(std::uint32_t buffer, std::uint64_t offset, std::uint64_t length,
                     std::string_view what) const {
    const auto found = buffers_.find(buffer);
    if (found == buffers_.end())
      return fmt::format("a {} to buffer {}, not attached", what, buffer);
    // Written so that offset + length is never summed and cannot overflow. Buffer of 4096 bytes:
    // offset 4000, length 100 fails because 100 > 96, while offset 4096, length 0 passes.
    if (offset > found->second || length > found->second - offset) {
      return fmt::format("a {} beyond the {} bytes of buffer {}", what, found->second, buffer);
    }
    return {};
  }

  // Gives the variant index of T by building an Event from a default-constructed T, so every
  // alternative used here must be default-constructible.
  template <class T>
  static constexpr std::size_t index_of() {
    return Event(T{}).index();
  }

  std::set<std::int32_t> fds_;
  bool mapped_ = false;
  std::map<std::uint32_t, std::uint64_t> buffers_;
  // It starts as variant_npos, so a digest or card write as the very first event is refused.
  std::size_t previous_ = std::variant_npos;
};

}  // namespace tav_record::detail
