// Splitting a recorded run into its parts by what crossed the card
// interface: the secondary ID request ends bring-up, the loader's transport
// (the one large buffer) spans the load, the session follows, and releasing
// the card (the window unmapped, the node closed) is the teardown. In the session, the startup mark and its acknowledgement
// are the start; every other acknowledgement is a phase of an invocation,
// which begins where the card finds the command word (kept by the recorder)
// and takes as many acknowledgements as its call has phases, as the card
// counts them. A step that signals the card lasts until a read of the
// signalled register says the card is done (and the card's writes that
// follow it); what comes after belongs to the part around it.
#include "summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "tav_driver/little_endian.hpp"
#include "tav_driver/registers.hpp"
#include "tav_driver/requests.hpp"
#include "tav_os/utf8.hpp"
#include "tav_record/overload.hpp"

namespace tavrec {
namespace {

using namespace tav_record;

// The loader's transport is the only buffer this large.
constexpr std::uint64_t TRANSPORT_THRESHOLD = 1u << 20;

using tav_driver::le::u32;

bool is_signal(std::uint32_t offset, std::uint32_t value) {
  return value != 0 &&
         (offset == tav_driver::HSP_SYNC_CONTROL_A || offset == tav_driver::HSP_SYNC_CONTROL_B);
}
bool is_done(std::uint32_t value) { return (value & 0xFFFFu) == 0; }

bool is_signal_write(const Event& event) {
  const auto* e = std::get_if<WriteEvent>(&event);
  return e != nullptr && is_signal(e->offset, e->value);
}
bool is_attach(const Event& event) {
  const auto* e = std::get_if<RequestEvent>(&event);
  return e != nullptr && e->number == tav_driver::REQUEST_ATTACH_BUFFER;
}

// A session may detach all its buffers and attach them again; only giving
// up the window or the node is the end of the run's use of the card.
bool releases_the_card(const Event& event) {
  return std::holds_alternative<UnmapEvent>(event) || std::holds_alternative<CloseEvent>(event);
}

}  // namespace

Splitter::Splitter(PartSink& sink, const tav_package::Application* application)
    : sink_(sink), app_(application) {
  open(0, "bring-up", 0);
}

void Splitter::open(int depth, std::string name, std::size_t at) {
  close(depth, at);
  while (static_cast<int>(open_.size()) < depth) {
    // A step with no part around it (a phase with no invocation): the part
    // it belongs to is unknown.
    open(static_cast<int>(open_.size()), "unknown step", at);
  }
  Part part;
  part.name = std::move(name);
  part.depth = depth;
  part.first_event = at;
  part.last_event = at;
  part.start_ns = now_;
  part.end_ns = now_;
  open_.push_back(std::move(part));
  sink_.opened(open_.back());
}

void Splitter::close(int depth, std::size_t end) {
  while (static_cast<int>(open_.size()) > depth) {
    Part& part = open_.back();
    // A step left waiting when its part of the run ends (the host gave up,
    // or the recording ends) is where the run failed.
    if (depth == 0 && part.waited_on && !part.wait_completed) {
      fail(fmt::format("{}: its wait on 0x{:x} never completed", path(), *part.waited_on));
    }
    part.last_event = end > part.first_event ? end - 1 : part.first_event;
    part.end_ns = std::max(part.start_ns, now_);
    sink_.closed(part);
    open_.pop_back();
  }
  if (static_cast<int>(open_.size()) <= depth) closing_ = false;
}

void Splitter::clock(std::int64_t reading) {
  if (!origin_) origin_ = reading;
  // Recorded times are outside input: a difference that does not fit
  // saturates.
  if (__builtin_sub_overflow(reading, *origin_, &now_)) {
    now_ = reading > *origin_ ? std::numeric_limits<std::int64_t>::max()
                              : std::numeric_limits<std::int64_t>::min();
  }
}

void Splitter::fail(std::string what) {
  if (!outcome_.failure) outcome_.failure = std::move(what);
}

std::string Splitter::path() const {
  std::string out;
  for (const Part& part : open_) out += (out.empty() ? "" : " / ") + part.name;
  return out;
}

void Splitter::next_stage(Stage stage, std::size_t at) {
  close(0, at);
  stage_ = stage;
  // Nothing of an invocation carries over into another part of the run.
  acknowledgements_left_ = 0;
  startup_pending_ = false;
  sentinel_taken_ = false;
  switch (stage) {
    case Stage::bring_up: return open(0, "bring-up", at);
    case Stage::replay_and_bootloader: return open(0, "replay and bootloader", at);
    case Stage::load: return open(0, "load", at);
    case Stage::after_load: return;  // named by what comes next
    case Stage::session:
      ++sessions_;
      return open(0, sessions_ == 1 ? "session" : fmt::format("session {}", sessions_), at);
    case Stage::teardown: return open(0, "teardown", at);
  }
}

template <class F>
void Splitter::count(F&& f) {
  for (Part& part : open_) f(part);
}

void Splitter::waiting(std::uint32_t offset) {
  Part& step = open_.back();
  step.waited_on = offset;
  step.wait_completed = false;
}

void Splitter::acknowledgement(const Signal& s) {
  if (startup_pending_) {
    startup_pending_ = false;
    return;
  }
  if (app_ == nullptr) return open(1, fmt::format("phase {}", phases_++), s.position);
  if (acknowledgements_left_ == 0 || open_.size() < 2) {
    const tav_package::HostCall* call = nullptr;
    if (s.command_word) {
      for (const auto& candidate : app_->host_exchange.calls) {
        if (candidate.command == *s.command_word) call = &candidate;
      }
    }
    if (call == nullptr) {
      open(1, "invoke of an unknown command", s.position);
      acknowledgements_left_ = 1;
    } else {
      open(1, fmt::format("invoke {} #{}", printable(call->name), ++invocations_[call->name]),
           s.position);
      // As the card counts them: an odd number of phases with outputs
      // ends with one more acknowledgement for the output.
      acknowledgements_left_ =
          call->phases % 2 == 1 && !call->outputs.empty() ? call->phases + 1 : call->phases;
      if (acknowledgements_left_ == 0) acknowledgements_left_ = 1;
    }
    phase_in_invocation_ = 0;
  }
  open(2, fmt::format("phase {}", phase_in_invocation_++), s.position);
  --acknowledgements_left_;
}

void Splitter::signal(const Signal& s) {
  using tav_driver::HSP_SYNC_CONTROL_A;
  using tav_driver::HSP_SYNC_CONTROL_B;
  bool step = false;
  if (stage_ == Stage::after_load || stage_ == Stage::teardown) next_stage(Stage::session, s.position);
  if (stage_ == Stage::load && s.offset == HSP_SYNC_CONTROL_A) {
    if (std::exchange(sentinel_taken_, false)) {
      open(1, fmt::format("final mark {}", s.value), s.position);
    } else if (s.sentinel) {
      open(1, "sentinel", s.position);
      sentinel_taken_ = true;
    } else if (s.table) {
      open(1, fmt::format("batch {}", batches_++), s.position);
    } else {
      open(1, fmt::format("mark {}", s.value), s.position);
    }
    step = true;
  } else if (stage_ == Stage::session && s.offset == HSP_SYNC_CONTROL_B) {
    acknowledgement(s);
    step = true;
  } else if (stage_ == Stage::session && s.offset == HSP_SYNC_CONTROL_A) {
    open(1, "start", s.position);
    startup_pending_ = true;
    acknowledgements_left_ = 0;
    step = true;
  }
  if (step) {
    closing_ = false;
    waiting(s.offset);
  }
  count([&](Part& p) {
    ++p.writes;
    p.digested_bytes += s.digested_bytes;
  });
}

void Splitter::read(std::uint32_t offset, std::uint32_t value, std::uint64_t reads) {
  count([&](Part& p) { p.reads += reads; });
  if (open_.size() < 2 || closing_) return;
  Part& step = open_.back();
  if (step.waited_on != offset || step.wait_completed || !is_done(value)) return;
  step.wait_completed = true;
  // The start's wait is for its acknowledgement's, not for the mark alone.
  if (startup_pending_ && offset == tav_driver::HSP_SYNC_CONTROL_A) return;
  closing_ = true;
}

void Splitter::add(const Event& event) {
  const std::size_t i = position_++;
  std::visit(
      Overload{
          [&](const DigestEvent& e) { digested(e); },
          [&](const PageWriteEvent& e) {
            end_signal();
            count([&](Part& p) { p.card_written_bytes += e.bytes.size(); });
          },
          [&](const NowEvent& e) {
            other_event(event, i);
            clock(e.ns);
          },
          [&](const PollEvent& e) {
            other_event(event, i);
            clock(e.last_now);
            read(e.offset, e.value, e.count);
          },
          [&](const ReadEvent& e) {
            other_event(event, i);
            read(e.offset, e.value, 1);
          },
          [&](const WriteEvent& e) {
            other_event(event, i);
            if (is_signal(e.offset, e.value)) {
              signal_ = Signal{.position = i,
                              .offset = e.offset,
                              .value = e.value,
                              .digested_bytes = 0,
                              .table = false,
                              .sentinel = false,
                              .command_word = std::nullopt};
            } else {
              count([](Part& p) { ++p.writes; });
            }
          },
          [&](const RequestEvent& e) {
            other_event(event, i);
            request(e, i);
          },
          [&](const OpenEvent& e) {
            other_event(event, i);
            if (e.result < 0) {
              fail(fmt::format("{}: open {} refused (errno {})", path(), printable(e.path),
                               e.error));
            }
          },
          [&](const MapEvent& e) {
            other_event(event, i);
            if (!e.mapped) {
              fail(fmt::format("{}: map of {} bytes refused (errno {})", path(), e.length,
                               e.error));
            }
          },
          [&](const UnmapEvent&) {
            other_event(event, i);
            released(i);
          },
          [&](const CloseEvent&) {
            other_event(event, i);
            released(i);
          },
          [&](const SleepEvent&) { other_event(event, i); },
      },
      event);
}

void Splitter::digested(const DigestEvent& digest) {
  if (!signal_) return count([&](Part& p) { p.digested_bytes += digest.length; });
  if (signal_->digested_bytes == 0 && !signal_->table && digest.keeps_slot_table()) {
    signal_->table = true;
    signal_->sentinel = std::ranges::all_of(digest.kept, [](std::uint8_t b) { return b == 0xFF; });
  }
  signal_->digested_bytes += digest.length;
  if (!signal_->command_word && digest.keeps_whole_range() && digest.length == COMMAND_WORD_BYTES) {
    signal_->command_word = u32(digest.kept, 0);
  }
}

void Splitter::end_signal() {
  if (!signal_) return;
  const Signal held = *signal_;
  signal_.reset();
  signal(held);
}

void Splitter::other_event(const Event& event, std::size_t at) {
  end_signal();
  // A step whose wait completed ends here, at the first event not its own;
  // so does the invocation whose last phase it was.
  if (closing_) {
    const bool last_phase = open_.size() == 3 && acknowledgements_left_ == 0;
    close(last_phase ? 1 : static_cast<int>(open_.size()) - 1, at);
  }
  // After the load, the first event says what follows: the teardown when
  // it releases the card, else the session (whose host reads the exchange's
  // registers before it attaches its pages).
  if (open_.empty() && !is_signal_write(event) && !releases_the_card(event) &&
      !is_attach(event)) {
    next_stage(Stage::session, at);
  }
}

void Splitter::released(std::size_t at) {
  if (stage_ != Stage::teardown) next_stage(Stage::teardown, at);
}

void Splitter::request(const RequestEvent& e, std::size_t at) {
  const bool attach = e.number == tav_driver::REQUEST_ATTACH_BUFFER && e.result == 0;
  if (attach && e.sent.size() == 16 && u32(e.sent, 4) >= TRANSPORT_THRESHOLD) {
    next_stage(Stage::load, at);
    transport_ = u32(e.sent, 0);
  } else if (stage_ == Stage::load && e.result == 0 &&
             ((e.number == tav_driver::REQUEST_DETACH_BUFFER && e.argument == transport_) ||
              e.number == tav_driver::REQUEST_DETACH_ALL_BUFFERS)) {
    count([](Part& p) { ++p.requests; });
    next_stage(Stage::after_load, at + 1);
    return;
  } else if (e.number == tav_driver::REQUEST_ATTACH_BUFFER && stage_ != Stage::session &&
             stage_ != Stage::load) {
    next_stage(Stage::session, at);
  }
  count([](Part& p) { ++p.requests; });
  if (e.result != 0) {
    fail(
        fmt::format("{}: request {} refused (errno {})", path(), request_label(e.number), e.error));
  }
  if (e.number == tav_driver::REQUEST_SET_SECONDARY_ID && stage_ == Stage::bring_up) {
    next_stage(Stage::replay_and_bootloader, at + 1);
  }
}

Outcome Splitter::finish() {
  end_signal();
  close(0, position_);
  return outcome_;
}

}  // namespace tavrec
