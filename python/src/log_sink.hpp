// Where the libraries' events go from Python: standard error, formatted and
// filtered exactly as the tools do it (TAV_LOG, TAV_LOG_FORMAT, NO_COLOR),
// or Python's `logging` once the program asks for it.
#pragma once

#include <pybind11/pybind11.h>

namespace tav_python {

// Installs the module's sink, then the tools' tracing set-up (TAV_TRACE).
void install_log_sink();

void register_logging(pybind11::module_& module);

}  // namespace tav_python
