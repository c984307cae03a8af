// Watching directories for entries that come, go or change (inotify), with
// a wait that a stop request ends.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <set>
#include <stop_token>
#include <string>

#include "tav_os/unique_fd.hpp"

namespace tav_device_plugin {

class DirectoryWatch {
 public:
  [[nodiscard]] static std::expected<DirectoryWatch, std::string> create();

  // Watches `directory` (which must be one) for entries whose names start
  // with `prefix`: returns the watch's number, or why it cannot be watched.
  [[nodiscard]] std::expected<int, std::string> add(const std::string& directory,
                                                    std::string prefix = "");

  struct Events {
    std::set<int> changed;  // the watches that saw an entry come, go or change
    std::set<int> dropped;  // the watches whose directory went away
  };
  // Waits at most `timeout` for events or a stop (none after a timeout or
  // a stop).
  [[nodiscard]] Events wait(std::chrono::milliseconds timeout, const std::stop_token& stop);

 private:
  DirectoryWatch(tav_os::UniqueFd notify, tav_os::UniqueFd wake)
      : notify_(std::move(notify)), wake_(std::move(wake)) {}

  tav_os::UniqueFd notify_;
  tav_os::UniqueFd wake_;  // an eventfd a stop request writes to
  std::map<int, std::string> prefixes_;
};

}  // namespace tav_device_plugin
