// Holding back the signal a file-size limit raises, so that a write beyond
// RLIMIT_FSIZE fails with EFBIG like any other failed write instead of
// ending the process.
#pragma once

#include <signal.h>

namespace tav_os {

// Blocks SIGXFSZ on the calling thread while it lives. A SIGXFSZ raised
// meanwhile is consumed before the thread's mask is put back; one that was
// pending before is left alone.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld();
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;
  ~FileSizeSignalHeld();

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace tav_os
