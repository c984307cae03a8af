// The parts of a recorded run as a reader wants them: bring-up, replay and
// bootloader, the load with its batches, the session with its start and,
// when the run's application is known, each invocation with its phases
// (else the session's phases one after another), and the teardown. Parts
// are found as the events stream by and handed on as they open and close,
// so a recording of any length is shown in the memory of a few parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tav_os/printable.hpp"
#include "tav_package/application.hpp"
#include "tav_record/events.hpp"

namespace tavrec {

struct Part {
  std::string name;
  int depth = 0;  // 0 a part of the run, 1 a step in it, 2 a phase of an invocation
  std::size_t first_event = 0;
  std::size_t last_event = 0;  // inclusive
  std::int64_t start_ns = 0;  // from the run's first clock reading
  std::int64_t end_ns = 0;
  std::uint64_t requests = 0;
  std::uint64_t reads = 0;  // polls count each cycle
  std::uint64_t writes = 0;
  std::uint64_t digested_bytes = 0;
  std::uint64_t card_written_bytes = 0;
  // A step that signalled the card waits for the card to say it is done:
  // the register it waits on, and whether the card ever said so.
  std::optional<std::uint32_t> waited_on;
  bool wait_completed = false;
};

// Told of each part as it opens (name, first event and start known) and as
// it closes (everything known). Parts nest: a part's steps open and close
// between its own opening and closing.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual void opened(const Part& part) = 0;
  virtual void closed(const Part& part) = 0;
};

// What became of the run, as far as the recording shows.
struct Outcome {
  // The step that failed: "load / batch 2: its wait on 0x302c never
  // completed", "session: request attach-buffer refused (errno 22)".
  std::optional<std::string> failure;
};

// Splits the events of a run, fed in order, into parts. `application`, when
// given, is the recorded run's: its host calls' command words and phase
// counts split the session into invocations.
class Splitter {
 public:
  Splitter(PartSink& sink, const tav_package::Application* application = nullptr);
  void add(const tav_record::Event& event);
  // Closes what is open; a step still waiting then never saw its card done.
  Outcome finish();

 private:
  enum class Stage { bring_up, replay_and_bootloader, load, after_load, session, teardown };
  struct Signal {
    std::size_t position = 0;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
    std::uint64_t digested_bytes = 0;
    bool table = false;
    bool sentinel = false;
    std::optional<std::uint32_t> command_word;
  };

  void open(int depth, std::string name, std::size_t at);
  void close(int depth, std::size_t end);
  void next_stage(Stage stage, std::size_t at);
  void signal(const Signal& signal);
  void acknowledgement(const Signal& signal);
  void read(std::uint32_t offset, std::uint32_t value, std::uint64_t count);
  // A digest: of the signal held for its digests, or of no signal.
  void digested(const tav_record::DigestEvent& digest);
  // Hands on the signal held for its digests, now that they are all read.
  void end_signal();
  // Any event but a digest or a card's write: ends what is done with.
  void other_event(const tav_record::Event& event, std::size_t at);
  void request(const tav_record::RequestEvent& request, std::size_t at);
  // The window unmapped or the node closed.
  void released(std::size_t at);
  void waiting(std::uint32_t offset);
  void fail(std::string what);
  void clock(std::int64_t reading);
  std::string path() const;
  template <class F>
  void count(F&& f);

  PartSink& sink_;
  const tav_package::Application* app_;
  // The open parts, outermost first.
  std::vector<Part> open_;
  Stage stage_ = Stage::bring_up;
  std::size_t position_ = 0;
  // Times are from the run's first clock reading.
  std::optional<std::int64_t> origin_;
  std::int64_t now_ = 0;
  std::optional<Signal> signal_;
  // The innermost step whose wait completed: it takes the card's writes
  // that follow, and closes at the next other event.
  bool closing_ = false;
  Outcome outcome_;
  bool startup_pending_ = false;
  bool sentinel_taken_ = false;  // the next load mark is the final one
  std::uint32_t acknowledgements_left_ = 0;
  unsigned phase_in_invocation_ = 0;
  std::map<std::string, unsigned> invocations_;
  std::uint64_t transport_ = 0;
  unsigned batches_ = 0;
  unsigned phases_ = 0;
  unsigned sessions_ = 0;
};

// Printable text from a recording's bytes (tav_os/printable.hpp).
using tav_os::printable;

}  // namespace tavrec
