// Blocking SIGXFSZ around writes and consuming what they raised.
#include "tav_os/file_size_signal.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "tav_os/retry.hpp"

namespace tav_os {
namespace {

sigset_t only_file_size() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGXFSZ);
  return set;
}

bool file_size_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGXFSZ) == 1;
}

}  // namespace

// The default action of SIGXFSZ ends the process (with a core), and a tool
// killed mid-write leaves its temporary file behind: blocked, the write
// returns EFBIG instead.
FileSizeSignalHeld::FileSizeSignalHeld() {
  const sigset_t only = only_file_size();
  pthread_sigmask(SIG_BLOCK, &only, &previous_);
  was_pending_ = file_size_pending();
}

FileSizeSignalHeld::~FileSizeSignalHeld() {
  if (!was_pending_ && file_size_pending()) {
    const sigset_t only = only_file_size();
    const timespec now{0, 0};
    (void)retry_eintr([&] { return sigtimedwait(&only, nullptr, &now); });
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tav_os
