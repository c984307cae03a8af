// Where the libraries' events go from Python: standard error, formatted and
// filtered exactly as the tools do it (TAV_LOG, TAV_LOG_FORMAT, NO_COLOR),
// or Python's `logging` once the program asks for it.
#pragma once

#include <pybind11/pybind11.h>

namespace tav_python {

// Installs the module's sink, and with TAV_TRACE set starts the trace file,
// which the interpreter's exit (an atexit hook in `module`) puts in place.
void install_log_sink(pybind11::module_& module);

void register_logging(pybind11::module_& module);

}  // namespace tav_python
