// The offline check: recorded events turned into what the rule checker
// takes, as the card's kernel driver and register window would hand them.
#include "tav_record/check.hpp"

#include <variant>

#include "host_memory.hpp"
#include "tav_emulator/requests.hpp"
#include "tav_emulator/stream_checker.hpp"

namespace tav_record {
namespace {

using tav_emulator::RequestRecord;

// The record as the kernel driver reads it from what the host sent: none
// when the request carries none or the host gave a null address.
RequestRecord record_of(const RequestEvent& e) {
  const std::vector<std::uint8_t>& sent = e.sent;
  switch (e.number) {
    case tav_emulator::REQ_ATTACH_BUFFER:
      if (sent.size() < 16) return {};
      return tav_emulator::AttachBufferRecord{detail::le32(sent, 0), detail::le32(sent, 4),
                                              detail::le64(sent, 8)};
    case tav_emulator::REQ_ICU_MAILBOX: {
      if (sent.size() < 16) return {};
      tav_emulator::MailboxRecord mailbox{.sent = detail::le64(sent, 0),
                                          .received = detail::le64(sent, 8)};
      if (mailbox.sent != 0 && mailbox.received != 0 && sent.size() >= 36) {
        for (std::size_t i = 0; i < 5; ++i) mailbox.request[i] = detail::le32(sent, 16 + 4 * i);
      }
      return mailbox;
    }
    case tav_emulator::REQ_SET_SECONDARY_ID:
      if (sent.size() < 4) return {};
      return tav_emulator::ValueRecord{detail::le32(sent, 0)};
    default:
      return {};
  }
}

// The transport's slot table among the digests that follow a signal.
std::span<const std::uint8_t> table_after(const std::vector<Event>& events, std::size_t at) {
  for (std::size_t i = at + 1; i < events.size(); ++i) {
    const auto* digest = std::get_if<DigestEvent>(&events[i]);
    if (digest == nullptr) break;
    if (digest->buffer == 0 && digest->keeps_slot_table()) return digest->kept;
  }
  return {};
}

}  // namespace

CheckResult check_recording(const Recording& recording) {
  tav_emulator::StreamChecker checker;
  const std::vector<Event>& events = recording.events;
  std::optional<std::int64_t> first_now;
  std::optional<std::int64_t> now;
  std::size_t position = 0;
  for (; position < events.size() && !checker.fault(); ++position) {
    const Event& event = events[position];
    if (const auto* e = std::get_if<OpenEvent>(&event)) {
      if (e->result >= 0) checker.opened(e->result);
    } else if (const auto* e = std::get_if<MapEvent>(&event)) {
      if (e->mapped) checker.mapped();
    } else if (const auto* e = std::get_if<UnmapEvent>(&event)) {
      if (e->result == 0) checker.unmapped();
    } else if (const auto* e = std::get_if<CloseEvent>(&event)) {
      if (e->result == 0) checker.closed(e->fd);
    } else if (const auto* e = std::get_if<RequestEvent>(&event)) {
      checker.request(e->fd, e->number, e->argument, record_of(*e), e->result == 0 ? 0 : e->error);
    } else if (const auto* e = std::get_if<ReadEvent>(&event)) {
      checker.read(e->offset, e->value);
    } else if (const auto* e = std::get_if<WriteEvent>(&event)) {
      checker.write(e->offset, e->value, table_after(events, position));
    } else if (const auto* e = std::get_if<PollEvent>(&event)) {
      checker.read(e->offset, e->value, e->count);
      if (!first_now) first_now = e->first_now;
      now = e->last_now;
    } else if (const auto* e = std::get_if<NowEvent>(&event)) {
      if (!first_now) first_now = e->ns;
      now = e->ns;
    }
  }

  CheckResult result;
  for (const tav_emulator::Rule rule : tav_emulator::ALL_RULES) {
    result.judged[static_cast<std::size_t>(rule)] = checker.rules().seen(rule);
  }
  if (const auto rule = checker.rules().broken(); rule && checker.fault()) {
    std::optional<std::int64_t> since_first;
    if (now && first_now) since_first = *now - *first_now;
    result.broken = CheckResult::Broken{*rule, *checker.fault(), position - 1, since_first};
  }
  return result;
}

}  // namespace tav_record
