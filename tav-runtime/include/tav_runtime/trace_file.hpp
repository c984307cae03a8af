// The run's trace file (TAV_TRACE), owned by a tool's main: made from the
// environment when the tool starts, written when it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tav_runtime {

class TraceFile {
 public:
  // Reports a trace that could not be written; the text names the path and
  // the system's reason.
  using Warn = std::function<void(const std::string& path, const std::string& reason)>;

  // With TAV_TRACE set to a path (not empty), records every span of the
  // process and the intervals the emulated card reports, from now until
  // this object is destroyed; otherwise records nothing (nullptr). The
  // tool's process is named after the program in the trace. `warn` defaults
  // to one WARN event "could not write trace file" (target "tav_runtime").
  // A FIFO at the path is waited on for its reader until `stop` is requested.
  static std::unique_ptr<TraceFile> from_environment(Warn warn = {}, std::stop_token stop = {});

  // Records into a file at `path`. A path that cannot be written (a
  // directory, a missing directory) is reported through `warn` at once,
  // and nothing is recorded.
  TraceFile(std::string path, std::string host_process, Warn warn = {},
            std::stop_token stop = {});
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  // Stops recording and puts the file in place, whole: the file appears
  // only now, as valid JSON, replacing what was at the path.
  ~TraceFile();

  bool recording() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tav_runtime
