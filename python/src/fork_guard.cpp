// The fork generation and the refusal of inherited objects.
#include "fork_guard.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace tav_python {
namespace {

// Read on every call into a runtime: a relaxed load costs nothing next to
// getpid(), which is a system call.
std::atomic<std::uint64_t> generation{0};

void count_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void install_fork_guard() {
  static const bool installed = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)installed;
}

std::uint64_t fork_generation() { return generation.load(std::memory_order_relaxed); }

Birth::Birth() : pid(::getpid()) {}

void refuse_if_inherited(const Birth& birth, const char* what) {
  if (!birth.inherited()) return;
  throw std::runtime_error(fmt::format(
      "this {} belongs to process {}, which this process was forked from: a child of fork "
      "cannot use its parent's card; open a new runtime in the child",
      what, birth.pid));
}

}  // namespace tav_python
