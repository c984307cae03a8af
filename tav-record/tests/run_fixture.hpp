// The reattach scenario run in-process over any platform, with the span
// names it opened, for comparing a recorded run with its replay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tav_driver/platform.hpp"
#include "tav_emulator/card.hpp"
#include "tav_package/application.hpp"

namespace tav_record_test {

using Bytes = std::vector<std::uint8_t>;

struct RunResult {
  std::vector<Bytes> outputs;
  std::string error;               // empty when the run passed
  std::vector<std::string> spans;  // names, in the order they opened
};

struct RunChanges {
  std::uint32_t final_mark = 23;
  std::uint8_t input_fill = 0;  // the byte every input is filled with
};

// The canonical application in one loader batch, with the host exchange
// descriptor the emulated card reads.
const tav_package::Application& small_application();

// Open, load, start, attach twice, then initialize, run, run.
RunResult reattach_run(tav_driver::Platform& platform, const RunChanges& changes = {});

// An emulated card on virtual time.
std::unique_ptr<tav_emulator::Card> card();

// A fresh path in a directory removed at exit.
std::filesystem::path temporary_path(const std::string& name);

}  // namespace tav_record_test
