// Where a path named for output leads, judged before anything is written:
// a file to replace whole, a node to write into, or an error naming the path.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "tav_os/file_write_error.hpp"

namespace tav_os {

struct OutputTarget {
  enum class Kind {
    // A regular file or a new name: written beside `file` and renamed over it.
    replace,
    // A character device, FIFO, socket or a descriptor of this process named
    // through /proc: opened at the named path and written into.
    direct,
  };
  Kind kind = Kind::replace;
  // For `replace`, the file the kernel would reach from the named path
  // (symbolic links followed); for `direct`, the named path.
  std::string file;
  bool is_fifo = false;
  // A regular file reached through a descriptor (`> out` behind /dev/stdout):
  // appended to, as the descriptor's own writes are.
  bool append = false;
  // For `replace` over an existing file: what the new file takes from it.
  std::optional<mode_t> old_mode;
  uid_t old_owner = 0;
  gid_t old_group = 0;
};

// The output-path policy. A directory, a path whose directory is missing, a
// link loop, or a symbolic link in a sticky world-writable directory that
// belongs neither to this user nor to the directory's owner (the link the
// kernel's own protection refuses to follow) is an error naming the path.
[[nodiscard]] std::expected<OutputTarget, FileWriteError> resolve_output_path(
    const std::string& path);

// The same judgement, creating nothing: tools call it for every output
// path before any work starts.
[[nodiscard]] std::expected<void, FileWriteError> check_output_path(const std::string& path);

}  // namespace tav_os
