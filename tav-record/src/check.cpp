// The offline check: recorded events turned into what the rule checker
// takes, as the card's kernel driver and register window would hand them.
#include "tav_record/check.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "tav_record/overload.hpp"
#include "tav_rules/stream_checker.hpp"

namespace tav_record {
namespace {

// Recorded times are outside input: a difference that does not fit
// saturates instead of overflowing.
std::int64_t elapsed(std::int64_t from, std::int64_t to) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(to, from, &difference)) {
    return to > from ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

}  // namespace

struct RecordingCheck::State {
  explicit State(std::uint64_t page_size) : checker(page_size) {}

  tav_rules::StreamChecker checker;
  std::optional<std::int64_t> first_now;
  std::optional<std::int64_t> now;
  std::size_t position = 0;  // of the next event fed
  // A store waits for the digests after it: the slot table the card reads
  // at a signal is among them.
  struct Store {
    std::size_t position;
    std::uint32_t offset;
    std::uint32_t value;
    std::vector<std::uint8_t> table;
    bool table_seen = false;
  };
  std::optional<Store> store;
  // The last events fed, kept to show with a broken rule; the digests after
  // a store are kept too, so the store's own predecessors are still there.
  std::deque<std::pair<std::size_t, Event>> recent;
  std::optional<std::size_t> broken_at;
  std::string broken_what;

  static constexpr std::size_t KEPT = 256;

  void judge(std::size_t at, const Event& event) {
    std::visit(
        Overload{
            [&](const OpenEvent& e) {
              if (e.result >= 0) checker.opened(e.result);
            },
            [&](const MapEvent& e) {
              if (e.mapped) checker.mapped();
            },
            [&](const UnmapEvent& e) {
              if (e.result == 0) checker.unmapped();
            },
            [&](const CloseEvent& e) {
              if (e.result == 0) checker.closed(e.fd);
            },
            [&](const RequestEvent& e) {
              checker.request(e.fd, e.number, e.argument, e.sent, e.result == 0 ? 0 : e.error);
            },
            [&](const ReadEvent& e) { checker.read(e.offset, e.value); },
            [&](const PollEvent& e) {
              checker.read(e.offset, e.value, e.count);
              if (!first_now) first_now = e.first_now;
              now = e.last_now;
            },
            [&](const NowEvent& e) {
              if (!first_now) first_now = e.ns;
              now = e.ns;
            },
            // Stores wait for the digests after them and are judged with
            // them (judge_store); the card's writes into host memory and
            // the host's sleeps bind no rule.
            [](const WriteEvent&) {},
            [](const DigestEvent&) {},
            [](const SleepEvent&) {},
            [](const PageWriteEvent&) {},
        },
        event);
    if (checker.fault() && !broken_at) {
      broken_at = at;
      broken_what = describe_with_answer(event);
    }
  }

  void judge_store() {
    if (!store) return;
    const Store held = std::move(*store);
    store.reset();
    checker.write(held.offset, held.value, held.table);
    if (checker.fault() && !broken_at) {
      broken_at = held.position;
      broken_what = describe_with_answer(WriteEvent{held.offset, held.value});
    }
  }
};

RecordingCheck::RecordingCheck()
    : state_(std::make_unique<State>(tav_rules::RuleChecker::host_page_size())) {}
RecordingCheck::RecordingCheck(const Header& header)
    : state_(std::make_unique<State>(
          header.page_size.value_or(tav_rules::RuleChecker::host_page_size()))) {}
RecordingCheck::~RecordingCheck() = default;
RecordingCheck::RecordingCheck(RecordingCheck&&) noexcept = default;
RecordingCheck& RecordingCheck::operator=(RecordingCheck&&) noexcept = default;

bool RecordingCheck::add(const Event& event) {
  State& s = *state_;
  if (s.broken_at) return false;
  const std::size_t at = s.position++;
  s.recent.emplace_back(at, event);
  if (s.recent.size() > State::KEPT) s.recent.pop_front();
  if (const auto* digest = std::get_if<DigestEvent>(&event)) {
    if (s.store && !s.store->table_seen && digest->buffer == 0 && digest->keeps_slot_table()) {
      s.store->table = digest->kept;
      s.store->table_seen = true;
    }
    return true;
  }
  s.judge_store();
  if (s.broken_at) return false;
  if (const auto* e = std::get_if<WriteEvent>(&event)) {
    s.store = State::Store{at, e->offset, e->value, {}, false};
    return true;
  }
  s.judge(at, event);
  return !s.broken_at;
}

CheckResult RecordingCheck::finish() {
  State& s = *state_;
  if (!s.broken_at) s.judge_store();
  CheckResult result;
  for (const tav_rules::Rule rule : tav_rules::ALL_RULES) {
    result.judged[static_cast<std::size_t>(rule)] = s.checker.rules().seen(rule);
  }
  const auto rule = s.checker.rules().broken();
  const std::optional<std::string>& fault = s.checker.fault();
  if (!rule || !fault || !s.broken_at) return result;
  std::optional<std::int64_t> since_first;
  if (s.now && s.first_now) since_first = elapsed(*s.first_now, *s.now);
  CheckResult::Broken broken{*rule, *fault, *s.broken_at, since_first,
                             std::move(s.broken_what), {}};
  for (const auto& [at, event] : s.recent) {
    if (at < broken.event && at + EVENTS_BEFORE >= broken.event) {
      broken.before.emplace_back(at, describe_with_answer(event));
    }
  }
  result.broken = std::move(broken);
  return result;
}

CheckResult check_recording(const Recording& recording) {
  RecordingCheck check(recording.header);
  for (const Event& event : recording.events) {
    if (!check.add(event)) break;
  }
  return check.finish();
}

}  // namespace tav_record
