// The parts of a recorded run as a reader wants them: bring-up, replay and
// bootloader, the load with its batches, the session with its start and,
// when the run's application is known, each invocation with its phases
// (else the session's phases one after another).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tav_package/application.hpp"
#include "tav_record/events.hpp"

namespace tavrec {

struct Part {
  std::string name;
  std::size_t first_event = 0;
  std::size_t last_event = 0;  // inclusive
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  std::uint64_t requests = 0;
  std::uint64_t reads = 0;  // polls count each cycle
  std::uint64_t writes = 0;
  std::uint64_t digested_bytes = 0;
  std::uint64_t card_written_bytes = 0;
  std::vector<Part> children;  // batches of the load, the session's start and
                               // invocations (or phases), an invocation's phases
};

struct Summary {
  std::vector<Part> parts;
  std::size_t events = 0;
};

// `application`, when given, is the recorded run's: its host calls' command
// words and phase counts split the session into invocations.
Summary summarize(const tav_record::Recording& recording,
                  const tav_package::Application* application = nullptr);

std::string summary_text(const tav_record::Recording& recording, const Summary& summary);
nlohmann::ordered_json summary_json(const tav_record::Recording& recording, const Summary& summary);

}  // namespace tavrec
