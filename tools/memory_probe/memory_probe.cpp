// A counting replacement of the global operator new/delete for MemoryProbe.
#include "tav_testing/memory_probe.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Shared by the allocation hooks and every probe. A new probe resets live and high, so only the
// most recently started probe's counts are kept.
bool active = false;
std::size_t live = 0;
std::size_t high = 0;

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (active) {
    // Counts malloc_usable_size rather than the requested size, so peak() can be larger than the
    // sum of the sizes passed to new.
    live += ::malloc_usable_size(p);
    if (live > high) high = live;
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (active) {
    const std::size_t size = ::malloc_usable_size(p);
    // A block allocated before the probe started can be freed while it is active. Clamping at zero
    // stops live from wrapping around in that case.
    live = live > size ? live - size : 0;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace tav_testing {

// Counts are zeroed before counting is switched on, so blocks allocated earlier never add to live.
MemoryProbe::MemoryProbe() {
  live = 0;
  high = 0;
  active = true;
}
// high keeps its value after this, until the next probe resets it.
MemoryProbe::~MemoryProbe() { active = false; }
std::size_t MemoryProbe::peak() const { return high; }

}  // namespace tav_testing
