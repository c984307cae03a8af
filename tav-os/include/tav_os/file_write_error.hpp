// The error of a write to a named path.
#pragma once

#include <string>
#include <utility>

namespace tav_os {

// A write that failed: the path as named, the system's error number and,
// where the refusal is the project's own rather than the system's, why.
struct [[nodiscard]] FileWriteError {
  FileWriteError() = default;
  FileWriteError(std::string path, int code, std::string reason = {})
      : path(std::move(path)), code(code), reason(std::move(reason)) {}

  std::string path;
  int code = 0;
  std::string reason;

  // The reason alone: `reason`, or the system's message for `code`.
  std::string message() const;
  // "PATH: REASON", e.g. "out/trace.json: No space left on device".
  std::string display() const;
};

}  // namespace tav_os
