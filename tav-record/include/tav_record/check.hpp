// A recording judged by the card's rules, offline: the events are fed, in
// order, to the same rule checker the emulated card holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_rules/rules.hpp"
#include "tav_record/events.hpp"

namespace tav_record {

struct [[nodiscard]] CheckResult {
  // How many requests or accesses each rule judged.
  std::array<std::uint64_t, tav_rules::RULE_COUNT> judged{};
  struct Broken {
    tav_rules::Rule rule;
    std::string reason;  // "rule <name>: <values seen>", as the emulated card says it
    std::size_t event;   // the position of the event that broke it
    // The clock's last reading by then, from the run's first reading.
    std::optional<std::int64_t> now_ns;
    // The event with the card's answer ("store 0x3030 = 2"), and the events
    // just before it, by position, as describe_with_answer names them.
    std::string what;
    std::vector<std::pair<std::size_t, std::string>> before;
  };
  std::optional<Broken> broken;
};

// The offline check fed one event at a time, so a recording of any length
// is judged in the memory of a few events: what a signal to the card shows
// is judged with the digests that follow it, and nothing else is kept.
class RecordingCheck {
 public:
  // How many events before a broken rule's are kept to show with it.
  static constexpr std::size_t EVENTS_BEFORE = 8;

  // Judges pages with the page size of the host that made the recording,
  // as its header says; a recording made before headers said it is judged
  // with this machine's page size.
  explicit RecordingCheck(const Header& header);
  // Judges pages with this machine's page size.
  RecordingCheck();
  ~RecordingCheck();
  RecordingCheck(RecordingCheck&&) noexcept;
  RecordingCheck& operator=(RecordingCheck&&) noexcept;

  // Judges the next event of the run; false once a rule is broken (later
  // events are not judged and may be left unfed).
  bool add(const Event& event);
  // Judges what is still held and gives the verdict; call once, at the end.
  CheckResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Judges the whole recording (of a run cut short, what it holds). The load
// protocol is followed from the recording; a session is judged once the
// recording holds the load before it.
CheckResult check_recording(const Recording& recording);

}  // namespace tav_record
