// The tav module: its docstring, its small record types and the set-up made
// at import (log sink, tracing, the main thread's identity).
#include <pybind11/pybind11.h>

#include "application.hpp"
#include "device_call.hpp"
#include "errors.hpp"
#include "log_sink.hpp"
#include "runtime.hpp"

namespace py = pybind11;

namespace {

constexpr const char* DOC = R"(Load applications onto a TAV card and invoke their host calls.

    import numpy as np, tav
    app = tav.Application.read("app.tavexe")
    with tav.Runtime.open(configuration="r340-init.tavcfg", emulator="on") as rt:
        rt.load(app, bootloader="tile_bootloader.elf")
        with rt.host_session(app) as session:
            session.start()
            out = session.invoke("run", np.arange(16, dtype=np.uint8))

Errors raise tav.PackageError and tav.DriverError (tav.DeviceIoError,
tav.InvalidDeviceData, tav.DeviceTimeout, tav.DriverPackageError,
tav.ElfError), whose text is the library's display text.

The emulated card: TAV_EMULATOR selects it for every runtime as it does for
the tools, and Runtime.open(..., emulator="on,virtual-clock") for one
runtime; each runtime then has its own card, released (and its report
written) when the runtime closes. TAV_LOG, TAV_LOG_FORMAT, NO_COLOR and
TAV_TRACE work as in the tools; tav.log_to_python() sends the log events to
Python's logging instead of standard error.

Signals and threads. The library wants every signal blocked while it sends
requests to the kernel driver, and blocks them for good on the thread that
opens a device. In an interpreter that would leave Ctrl-C dead, so the
module does otherwise: around each call that sends such requests (open,
load, host_session, start, attach, close) it blocks every signal on the
calling thread and restores the thread's own mask afterwards. An invocation
sends none (it works through the mapped registers and memory), so it keeps
the interpreter's mask. Between calls the interpreter's signal handling is
as it was. The GIL is released while the card works, so other Python threads
run meanwhile. On the main thread, a Ctrl-C during a call is not lost: from
the first call on, the module's own SIGINT handler stands in front of the
interpreter's and hands every SIGINT on to it, and a watcher thread of the
module, the one thread that never blocks SIGINT, makes sure the signal is
taken even when no other thread could take it. During a call the Ctrl-C
becomes a stop request that the library honours at its next safe point (a
mark wait, between load batches, between phases), unwinding as after any
error (transport detached, exchange buffers restored); then the
interpreter's SIGINT handler runs, which raises KeyboardInterrupt by
default. A stop is final for that runtime: close it and open another. A
handler the program sets later with signal.signal is noticed at the next
call that waits for the card, and the module's handler goes in front of it.
Calls made from other threads leave Ctrl-C to the interpreter. When SIGINT
is ignored or left to its default action, the module does not touch it.
)";

}  // namespace

PYBIND11_MODULE(tav, m) {
  m.doc() = DOC;
  tav_python::remember_main_thread();
  tav_python::install_log_sink(m);

  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  m.attr("HostSlice") = namedtuple("HostSlice", "page page_offset file_offset size",
                                   py::arg("module") = "tav");
  m.attr("LoadProgress") = namedtuple("LoadProgress", "batches_done batch_count tiles_done tile_count",
                                      py::arg("module") = "tav");

  tav_python::register_errors(m);
  tav_python::register_logging(m);
  tav_python::register_application(m);
  tav_python::register_runtime(m);
}
