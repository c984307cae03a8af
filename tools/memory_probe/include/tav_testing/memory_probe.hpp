// Measures the peak of heap bytes allocated through operator new while a
// probe is alive (single-threaded tests and benchmarks only). Linking this
// library replaces the global operator new and delete.
#pragma once

#include <cstddef>

namespace tav_testing {

class MemoryProbe {
 public:
  MemoryProbe();
  ~MemoryProbe();
  MemoryProbe(const MemoryProbe&) = delete;
  MemoryProbe& operator=(const MemoryProbe&) = delete;
  // Highest number of bytes live at once since the probe started, counting
  // only allocations made while it was alive.
  std::size_t peak() const;
};

}  // namespace tav_testing
