// The emulated card the load benchmarks run against: it follows only the
// load's handshake (no transport checks, no tile memory, no autoloader
// delay) and keeps no trace, so what is measured is the host's side.
#pragma once

#include <chrono>
#include <memory>

#include "tav_emulator/factory.hpp"
#include "tav_emulator/loader_model.hpp"

namespace tav_bench {

inline std::unique_ptr<tav_emulator::Card> handshake_card(bool check_rules) {
  tav_emulator::Settings settings;
  settings.trace_limit = 0;
  settings.check_rules = check_rules;
  auto card = tav_emulator::make_card(settings);
  tav_emulator::LoaderModelOptions options;
  options.check_transport = false;
  options.keep_tile_memory = false;
  options.autoloader_delay = std::chrono::nanoseconds(0);
  card->find_peripheral<tav_emulator::LoaderModel>()->set_options(options);
  return card;
}

}  // namespace tav_bench
