// The built tavctl run as a user runs it: its own process, a chosen
// environment (the emulated cards, a host root), and its JSON document and
// the emulated card's exit report read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace tavctl_test {

using reattach_test::ProcessResult;
using Environment = std::map<std::string, std::optional<std::string>>;

// Runs tavctl with `args`. The variables tavctl reads are cleared first
// (TAV_EMULATOR, TAV_VISIBLE_DEVICES, TAV_HOST_ROOT; TAV_LOG is "error"),
// then `environment` is applied; `signals` are sent while it runs.
ProcessResult run_tavctl(const std::vector<std::string>& args, const Environment& environment = {},
                         const std::vector<reattach_test::SignalStep>& signals = {});

// Standard output parsed as the one JSON document; a test failure (and
// null) when it is not one.
nlohmann::ordered_json document(const ProcessResult& result);

// A directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavctl_test
