// Running tavctl and reading what it printed.
#include "tavctl_fixture.hpp"

#include <unistd.h>

namespace tavctl_test {

ProcessResult run_tavctl(const std::vector<std::string>& args, const Environment& environment,
                         const std::vector<reattach_test::SignalStep>& signals) {
  reattach_test::ProcessRequest request;
  request.program = TAVCTL_PATH;
  request.args = args;
  // Every variable tavctl reads starts out cleared, TAV_TRACE among them, so the test runner's own
  // environment cannot change what tavctl does. TAV_LOG is set to "error" so lower-level log lines
  // do not mix into the standard error that tests match.
  request.environment = {{"TAV_EMULATOR", std::nullopt},
                         {"TAV_VISIBLE_DEVICES", std::nullopt},
                         {"TAV_HOST_ROOT", std::nullopt},
                         {"TAV_TRACE", std::nullopt},
                         {"TAV_LOG", "error"}};
  // Caller entries are applied after the defaults, so an entry with the same name replaces one:
  // {"TAV_LOG", std::nullopt} clears the "error" setting.
  for (const auto& [name, value] : environment) request.environment[name] = value;
  request.standard_input = "";
  request.signals = signals;
  return reattach_test::run_process(request);
}

nlohmann::ordered_json document(const ProcessResult& result) {
  try {
    return nlohmann::ordered_json::parse(result.out);
  } catch (const nlohmann::json::exception& e) {
    // ADD_FAILURE records the failure without ending the test, so the caller goes on with a null
    // document; both output streams are shown.
    ADD_FAILURE() << "standard output is no JSON document (" << e.what() << "):\n"
                  << result.out << "\nstandard error:\n"
                  << result.err;
    return nullptr;
  }
}

ScratchDir::ScratchDir(const std::string& name)
    : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
  // A directory left behind by an earlier process with the same id is removed first, so each test
  // starts with an empty directory.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload does not throw, so a failed removal only leaves the directory behind
  // and does not end the program from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tavctl_test
