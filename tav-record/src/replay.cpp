// Playing a recording back as the card, and naming the first difference.
#include "tav_record/replay.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <concepts>
#include <cstring>
#include <limits>
#include <vector>

#include "host_memory.hpp"
#include "tav_driver/requests.hpp"
#include "tav_log/log.hpp"
#include "tav_os/printable.hpp"

namespace tav_record {
namespace {

// How far the clock of a faulted card moves at each reading: an hour, so
// every wait of the host reaches its limit at its next reading and the run
// ends at once, with the divergence, rather than after the wait's limit.
constexpr std::int64_t FAULTED_TICK_NS = 3'600'000'000'000;

// The steps of one cycle of a poll, in the order the host takes them: a
// cycle not begun (or no poll at all) is at its read.
enum class PollStep { read, clock, sleep };

// Recorded times are outside input: adding to them saturates.
std::int64_t later(std::int64_t clock, std::int64_t by) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(clock, by, &sum)) {
    return by > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// What the host showed the card at a signal, as a divergence names it.
std::string showed(const DigestEvent& mine) {
  return fmt::format("showed buffer {} bytes [{}, {}) with digest {:016x}", mine.buffer,
                     mine.offset, mine.offset + mine.length, mine.xxh3);
}

// The part of a request's record that the host decides (addresses inside
// it are this process's own and differ from run to run).
std::vector<std::uint8_t> host_part(std::uint64_t number, std::span<const std::uint8_t> record) {
  if (number == tav_driver::REQUEST_ATTACH_BUFFER && record.size() >= 8) {
    return {record.begin(), record.begin() + 8};
  }
  if (number == tav_driver::REQUEST_ICU_MAILBOX) {
    const std::size_t pointers = sizeof(tav_driver::MailboxArgument);
    if (record.size() > pointers) return {record.begin() + pointers, record.end()};
    return {};
  }
  return {record.begin(), record.end()};
}

}  // namespace

struct ReplayPlatform::State {
  Recording recording;
  std::size_t next = 0;
  std::optional<std::string> divergence;
  detail::Attachments attachments;
  // Where the recorded run kept its command word, once a signal showed it.
  std::optional<CommandWord> command;
  std::vector<std::uint32_t> window;
  std::int64_t clock = 0;
  // Progress inside a poll event: its cycle, and the step of that cycle the
  // host takes next. A poll plays at most two cycles, its first and its
  // last: the readings between only ever told the host "not yet", so the
  // host is shown the first reading and then the last one at once. A poll
  // of a billion cycles under a frozen clock then costs two, not a billion.
  std::uint32_t cycle = 0;
  PollStep step = PollStep::read;

  // The host finished one cycle of the current poll.
  void next_cycle() {
    const auto& poll = std::get<PollEvent>(recording.events[next]);
    step = PollStep::read;
    cycle = cycle == 0 && poll.count > 2 ? poll.count - 1 : cycle + 1;
    if (cycle >= poll.count) {
      cycle = 0;
      ++next;
    }
  }

  const Event* current() {
    // Clock readings are answers the host may not ask for (a trace's clock,
    // say): one it passes by is dropped, but still sets the time.
    while (next < recording.events.size() && step == PollStep::read) {
      const auto* reading = std::get_if<NowEvent>(&recording.events[next]);
      if (reading == nullptr) break;
      clock = reading->ns;
      ++next;
    }
    return next < recording.events.size() ? &recording.events[next] : nullptr;
  }

  bool faulted() const { return divergence.has_value(); }

  // `host` gives what the host did, as text: only called when the divergence
  // is found, so a host that keeps to the recording never formats it.
  template <std::invocable Host>
  void diverge(const Host& host, const Event* recorded) {
    if (faulted()) return;
    // A divergence names paths from the recording and from the host, and a
    // tool prints it to a terminal: control bytes are shown, not sent.
    divergence = tav_os::printable(
        recorded == nullptr
            ? fmt::format("event {}: recording ends, host {}", next, host())
            : fmt::format("event {}: recorded {}, host {}", next, describe(*recorded), host()));
    TAV_LOG_EVENT(tav_log::Level::Error, "tav_record",
                  "the host left the recorded run; the replaying card faults",
                  tav_log::text("divergence", *divergence));
  }

  template <class T, std::invocable Host>
  const T* expect(const Host& host) {
    if (faulted()) return nullptr;
    const Event* event = current();
    const T* wanted = event == nullptr ? nullptr : std::get_if<T>(event);
    if (wanted == nullptr) diverge(host, event);
    return wanted;
  }

  template <std::invocable Host>
  void mismatch(const Host& host) {
    diverge(host, &recording.events[next]);
  }

  std::uint32_t offset_of(const volatile std::uint32_t* address) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                      reinterpret_cast<std::uintptr_t>(window.data()));
  }

  void play_card_writes() {
    while (next < recording.events.size()) {
      const auto* write = std::get_if<PageWriteEvent>(&recording.events[next]);
      if (write == nullptr) return;
      const auto found = attachments.find(write->buffer);
      if (found == attachments.end() || write->offset > found->second.size ||
          write->bytes.size() > found->second.size - write->offset) {
        return diverge(
            [&] { return fmt::format("has no buffer {} of that size attached", write->buffer); },
            &recording.events[next]);
      }
      std::memcpy(found->second.address + write->offset, write->bytes.data(), write->bytes.size());
      ++next;
    }
  }

  void check_digests() {
    // The recorder kept the command word where its run's application has
    // it: the host's word is shown from the same place.
    if (!command) {
      for (std::size_t at = next; at < recording.events.size(); ++at) {
        const auto* recorded = std::get_if<DigestEvent>(&recording.events[at]);
        if (recorded == nullptr) break;
        if (recorded->keeps_whole_range() && recorded->length == COMMAND_WORD_BYTES) {
          command = CommandWord{.page = recorded->buffer, .offset = recorded->offset};
        }
      }
    }
    const std::vector<DigestEvent> host = detail::signal_digests(attachments, command);
    std::size_t i = 0;
    while (next < recording.events.size()) {
      const auto* recorded = std::get_if<DigestEvent>(&recording.events[next]);
      if (recorded == nullptr) break;
      if (i >= host.size()) {
        return mismatch([] { return std::string("had no more attached bytes to show the card"); });
      }
      const DigestEvent& mine = host[i];
      if (mine.buffer != recorded->buffer || mine.offset != recorded->offset ||
          mine.length != recorded->length || mine.xxh3 != recorded->xxh3) {
        return mismatch([&] { return showed(mine); });
      }
      ++i;
      ++next;
    }
    if (i < host.size()) {
      diverge([&] { return showed(host[i]); }, current());
    }
  }
};

ReplayPlatform::ReplayPlatform(Recording recording) : state_(std::make_unique<State>()) {
  state_->recording = std::move(recording);
}

ReplayPlatform::~ReplayPlatform() = default;

const std::optional<std::string>& ReplayPlatform::divergence() const { return state_->divergence; }
std::size_t ReplayPlatform::position() const { return state_->next; }
bool ReplayPlatform::finished() const {
  // Clock readings left at the end are answers nobody asked for.
  const auto& events = state_->recording.events;
  std::size_t next = state_->next;
  while (next < events.size() && std::holds_alternative<NowEvent>(events[next])) ++next;
  return next >= events.size() && !state_->faulted();
}

int ReplayPlatform::open(const char* path, int flags) {
  State& s = *state_;
  const auto* e = s.expect<OpenEvent>([&] { return fmt::format("open {}", path); });
  if (e != nullptr && (e->path != path || e->flags != flags)) {
    s.mismatch([&] { return fmt::format("open {} with flags 0x{:x}", path, flags); });
  }
  if (s.faulted()) {
    errno = ENODEV;
    return -1;
  }
  ++s.next;
  errno = e->error;
  return e->result;
}

void* ReplayPlatform::map(int fd, std::size_t length) {
  State& s = *state_;
  const auto* e = s.expect<MapEvent>([&] { return fmt::format("map of {} bytes", length); });
  if (e != nullptr && (e->fd != fd || e->length != length)) {
    s.mismatch([&] { return fmt::format("map of {} bytes of descriptor {}", length, fd); });
  }
  if (s.faulted()) {
    errno = ENODEV;
    return nullptr;
  }
  ++s.next;
  if (!e->mapped) {
    errno = e->error;
    return nullptr;
  }
  s.window.assign((length + 3) / 4, 0);
  return s.window.data();
}

int ReplayPlatform::unmap(void* /*address*/, std::size_t length) {
  State& s = *state_;
  const auto host = [&] { return fmt::format("unmap of {} bytes", length); };
  const auto* e = s.expect<UnmapEvent>(host);
  if (e != nullptr && e->length != length) s.mismatch(host);
  if (s.faulted()) return 0;  // a stuck card does not keep the host's mapping
  ++s.next;
  errno = e->error;
  return e->result;
}

int ReplayPlatform::close(int fd) {
  State& s = *state_;
  const auto host = [&] { return fmt::format("close of descriptor {}", fd); };
  const auto* e = s.expect<CloseEvent>(host);
  if (e != nullptr && e->fd != fd) s.mismatch(host);
  if (s.faulted()) return 0;
  ++s.next;
  errno = e->error;
  return e->result;
}

int ReplayPlatform::ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  State& s = *state_;
  const auto label = [&] { return fmt::format("request {}", request_label(request)); };
  const auto* e = s.expect<RequestEvent>(label);
  const bool by_value = detail::record_size(request) == 0;
  std::vector<std::uint8_t> sent = detail::capture_sent(request, argument);
  if (e != nullptr) {
    if (e->fd != fd || e->number != request) {
      s.mismatch([&] { return fmt::format("{} on descriptor {}", label(), fd); });
    } else if (by_value && e->argument != argument) {
      s.mismatch([&] { return fmt::format("{} with argument {}", label(), argument); });
    } else if (!by_value && host_part(request, sent) != host_part(request, e->sent)) {
      s.mismatch([&] {
        return fmt::format("{} sending {} where {} was recorded", label(),
                           hex(host_part(request, sent)), hex(host_part(request, e->sent)));
      });
    }
  }
  if (s.faulted()) {
    errno = EIO;
    return -1;
  }
  ++s.next;
  if (e->result == 0) {
    detail::follow_request(s.attachments, request, argument, sent);
    if (request == tav_driver::REQUEST_ICU_MAILBOX && e->returned.size() == detail::record_size(request) &&
        argument != 0) {
      std::uint64_t received = 0;
      std::memcpy(&received, reinterpret_cast<const std::uint8_t*>(argument) + 8, 8);
      const std::size_t pointers = sizeof(tav_driver::MailboxArgument);
      if (received != 0) {
        std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(received)),
                    e->returned.data() + pointers, e->returned.size() - pointers);
      }
    }
  }
  errno = e->error;
  return e->result;
}

std::uint32_t ReplayPlatform::load32(const volatile std::uint32_t* address) {
  State& s = *state_;
  const std::uint32_t offset = s.offset_of(address);
  const auto host = [&] { return fmt::format("read 0x{:x}", offset); };
  if (s.faulted()) return 0xFFFFFFFFu;
  // The host read again where the poll's cycle expected a sleep.
  if (s.step != PollStep::read) s.next_cycle();
  const Event* event = s.current();
  if (const auto* poll = event == nullptr ? nullptr : std::get_if<PollEvent>(event)) {
    if (poll->offset != offset) {
      s.mismatch(host);
      return 0xFFFFFFFFu;
    }
    s.step = PollStep::clock;
    return poll->value;
  }
  const auto* e = s.expect<ReadEvent>(host);
  if (e != nullptr && e->offset != offset) s.mismatch(host);
  if (s.faulted()) return 0xFFFFFFFFu;
  const std::uint32_t value = e->value;
  ++s.next;
  s.play_card_writes();
  return value;
}

void ReplayPlatform::store32(volatile std::uint32_t* address, std::uint32_t value) {
  State& s = *state_;
  const std::uint32_t offset = s.offset_of(address);
  const auto host = [&] { return fmt::format("store 0x{:x} = {}", offset, value); };
  const auto* e = s.expect<WriteEvent>(host);
  if (e != nullptr && (e->offset != offset || e->value != value)) s.mismatch(host);
  if (s.faulted()) return;
  ++s.next;
  if (detail::is_signal(offset, value)) s.check_digests();
}

std::chrono::nanoseconds ReplayPlatform::now() {
  State& s = *state_;
  if (s.faulted()) {
    s.clock = later(s.clock, FAULTED_TICK_NS);
    return std::chrono::nanoseconds(s.clock);
  }
  if (s.step == PollStep::clock) {
    const auto& poll = std::get<PollEvent>(s.recording.events[s.next]);
    const std::int64_t at = s.cycle == 0 ? poll.first_now : poll.last_now;
    s.step = PollStep::sleep;
    s.clock = at;
    return std::chrono::nanoseconds(at);
  }
  if (s.step == PollStep::read && s.next < s.recording.events.size()) {
    if (const auto* reading = std::get_if<NowEvent>(&s.recording.events[s.next])) {
      s.clock = reading->ns;
      ++s.next;
    }
  }
  return std::chrono::nanoseconds(s.clock);
}

void ReplayPlatform::sleep(std::chrono::nanoseconds duration) {
  State& s = *state_;
  const auto host = [&] { return fmt::format("sleep of {} ns", duration.count()); };
  if (s.faulted()) {
    s.clock = later(s.clock, duration.count());
    return;
  }
  if (s.step != PollStep::read) {
    const auto& poll = std::get<PollEvent>(s.recording.events[s.next]);
    if (poll.sleep != duration.count()) return s.mismatch(host);
    s.next_cycle();
    return;
  }
  const auto* e = s.expect<SleepEvent>(host);
  if (e != nullptr && e->ns != duration.count()) s.mismatch(host);
  if (s.faulted()) return;
  ++s.next;
}

std::optional<std::string> process_replay_divergence() {
  const auto* replay = dynamic_cast<const ReplayPlatform*>(&tav_driver::process_platform());
  if (replay == nullptr) return std::nullopt;
  return replay->divergence();
}

}  // namespace tav_record
