// Writing an exit report to its file.
#include "report_file.hpp"

#include <exception>

#include "tav_log/log.hpp"
#include "tav_os/atomic_file.hpp"
#include "tav_os/os_error.hpp"

namespace tav_emulator {

bool write_report_file(const std::string& path,
                       const std::function<nlohmann::ordered_json()>& build) {
  std::string text;
  try {
    // build runs inside the try, so a throwing builder becomes a warning and false. The replace
    // handler swaps invalid UTF-8 instead of throwing while dumping.
    text = build().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
  } catch (const std::exception& e) {
    TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "could not write the card's report",
                  tav_log::text("path", path), tav_log::text("error", e.what()));
    return false;
  }
  // The file is touched only once the whole text exists. A write failure is logged with the OS
  // error's message.
  if (auto written = tav_os::write_file_atomically(path, text); !written) {
    TAV_LOG_EVENT(tav_log::Level::Warn, "tav_emulator", "could not write the card's report",
                  tav_log::text("path", path),
                  tav_log::text("error", tav_os::os_error_message(written.error().code)));
    return false;
  }
  return true;
}

}  // namespace tav_emulator
