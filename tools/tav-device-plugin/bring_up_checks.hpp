// The optional health check of free cards: every so often each present
// card that no process holds is brought up, its configuration replayed, and
// released, as `tavctl health` does. A card a pod holds is never opened.
#pragma once

#include <chrono>
#include <thread>

#include "board.hpp"
#include "materials.hpp"
#include "tav_driver/platform.hpp"

namespace tav_device_plugin {

class BringUpChecks {
 public:
  // Checks at once, then every `interval`, until destroyed.
  BringUpChecks(Board& board, tav_driver::Platform& platform, tavctl::Materials materials,
                std::chrono::seconds interval);

 private:
  void run(const std::stop_token& stop);
  void check_all(const std::stop_token& stop);

  Board& board_;
  tav_driver::Platform& platform_;
  tavctl::Materials materials_;
  std::chrono::seconds interval_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace tav_device_plugin
