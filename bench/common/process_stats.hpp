// What the benchmarks read of their own process: this thread's CPU time and
// the resident-set figures of /proc/self/status.
#pragma once

#include <time.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace tav_bench {

// CPU time of this thread: on a shared machine wall time mostly measures
// the neighbours.
inline double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), 0 when unknown.
inline std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Restarts the peak resident set (VmHWM) from the current one.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

}  // namespace tav_bench
