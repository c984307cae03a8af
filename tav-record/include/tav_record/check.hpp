// A recording judged by the card's rules, offline: the events are fed, in
// order, to the same rule checker the emulated card holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tav_emulator/rules.hpp"
#include "tav_record/events.hpp"

namespace tav_record {

struct CheckResult {
  // How many requests or accesses each rule judged.
  std::array<std::uint64_t, tav_emulator::RULE_COUNT> judged{};
  struct Broken {
    tav_emulator::Rule rule;
    std::string reason;  // "rule <name>: <values seen>", as the emulated card says it
    std::size_t event;   // the position of the event that broke it
    // The clock's last reading by then, from the run's first reading.
    std::optional<std::int64_t> now_ns;
  };
  std::optional<Broken> broken;
};

// Judges the whole recording (of a run cut short, what it holds). The load
// protocol is followed from the recording; a session is judged once the
// recording holds the load before it.
CheckResult check_recording(const Recording& recording);

}  // namespace tav_record
