// Writing an exit report (a card's, or a host's of every card) to its file.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace tav_emulator {

// Builds the report and replaces `path` with it once it is complete. Runs
// from destructors, so nothing escapes: a report that cannot be built or
// written is said on the log (the owner may never look for it) and is false.
[[nodiscard]] bool write_report_file(const std::string& path,
                                     const std::function<nlohmann::ordered_json()>& build);

}  // namespace tav_emulator
