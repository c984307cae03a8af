// The tav module: its docstring, its small record types and the set-up made
// at import (log sink, tracing, the main thread's identity).
#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "application.hpp"
#include "cards.hpp"
#include "device_call.hpp"
#include "errors.hpp"
#include "fork_guard.hpp"
#include "log_sink.hpp"
#include "platform_selection.hpp"
#include "runtime.hpp"
#include "tav_driver/bootloader.hpp"

namespace py = pybind11;

namespace {

// The text is a fmt format string, not plain text: at import "{bootloader}" is replaced by the
// bootloader's file name. Any other brace written here must be doubled ("{{" or "}}"), or
// fmt::format throws and the import fails.
constexpr const char* DOC = R"(Load applications onto a TAV card and invoke their host calls.

    import numpy as np, tav
    app = tav.Application.read("app.tavexe")
    with tav.Runtime.open(configuration="r340-init.tavcfg", emulator="on") as rt:
        rt.load(app, bootloader="{bootloader}")
        with rt.host_session(app) as session:
            session.start()
            out = session.invoke("run", np.arange(16, dtype=np.uint8))

Errors raise tav.PackageError and tav.DriverError (tav.DeviceIoError,
tav.DeviceBusyError, tav.InvalidDeviceData, tav.DeviceTimeout,
tav.DriverPackageError, tav.ElfError), whose text is the library's display
text. They follow Python's conventions too: tav.DeviceIoError is an OSError
(errno, strerror, and filename, the device node, which also starts its
text), tav.DeviceBusyError one with errno EBUSY, naming the card and its
holder, and tav.DeviceTimeout a TimeoutError. Misuse raises what Python code expects: a
call the application does not have KeyError; an invocation before start(),
a second session while one is open, a session before any load RuntimeError;
wrong sizes or values ValueError; objects of the wrong kind TypeError; any
call on a closed runtime or session ValueError. A file that cannot be read
raises OSError naming it.

Paths: str, bytes and os.PathLike (a str is encoded as os.fsencode does).
Where a file may be given as a path or as its bytes (packages, configuration
images, bootloaders), a str or os.PathLike is a path and a bytes-like object
the contents. Every file is read through one bounded reader: a regular file
by its size; a FIFO or a device up to what that input can hold, then refused
with OSError (EFBIG) naming it, so /dev/zero ends quickly; a package exactly
as far as its own message; a directory refused at once; a FIFO's wait for a
writer ends at Ctrl-C.

The platform: at import the module chooses it from the environment exactly
as the tools do, and keeps it until the interpreter exits. TAV_EMULATOR
selects the emulated card for the process (replay=PATH a recording playing
the card), and TAV_RECORD records every runtime opened without `emulator=`;
the card's report and the recording are written at exit, after every
runtime still open is closed. What the tools refuse as a usage error (an
invalid TAV_EMULATOR, a recording that cannot be replayed, a TAV_RECORD path
that cannot be written) makes Runtime.open raise ValueError with the tools'
text, never open the real card instead.
Runtime.open(..., emulator="on,virtual-clock") gives one runtime a card of
its own (the same settings TAV_EMULATOR takes), released with its report
when the runtime closes; emulator="" is the real card. TAV_LOG,
TAV_LOG_FORMAT, NO_COLOR and TAV_TRACE work as in the tools;
tav.log_to_python() sends the log events to Python's logging instead of
standard error.

Cards. tav.devices() lists the cards the process sees (TAV_VISIBLE_DEVICES
narrows and renumbers them, as in the tools); Runtime.open(device=...) takes
an index, an identity or a node path. A runtime holds its card exclusively
until it closes; a card held elsewhere raises tav.DeviceBusyError, or is
waited for with Runtime.open(..., wait=SECONDS).

Threads and forks. A runtime takes one call at a time, from whichever
thread; runtimes on different cards work in parallel, one thread each (no
lock is shared between them, and the GIL is released while a card works); close() from another thread waits for the call in flight, and the
calls after it raise ValueError (closed): nothing is freed under a call. The
card serves one host session at a time. After os.fork, the child's
inherited runtimes and sessions raise RuntimeError at once and close()
returns at once, leaving the parent's card alone; the child opens its own
runtimes (with `emulator=` when the parent's came from the environment).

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

// The import's steps keep a fixed order. The fork handler comes first, so fork_generation() is 0
// in this process before any runtime's Birth reads it. The log sink comes before the platform
// selection, as that function's contract asks. The record types and the classes come last, once
// the platform is chosen.
PYBIND11_MODULE(tav, m) {
  // For example, the usage line's bootloader argument becomes tav_driver::BOOTLOADER_FILE_NAME as
  // a quoted string, so the docstring always names the file the driver library expects.
  m.doc() = fmt::format(DOC, fmt::arg("bootloader", tav_driver::BOOTLOADER_FILE_NAME));
  tav_python::remember_main_thread();
  // A second import in the same process calls this again, but the function-local static registers
  // the pthread_atfork child handler only once, so one fork counts as exactly one generation.
  tav_python::install_fork_guard();
  // numpy now, under the import lock, rather than at a first invocation:
  // there, one thread would import it while holding what another thread's
  // first invocation waits for (pybind11 sets its numpy table up once).
  py::module_::import("numpy");
  (void)py::array_t<std::uint8_t>(0);
  // TAV_LOG, TAV_LOG_FORMAT and NO_COLOR are read once, here; later changes to the environment are
  // not seen. Python's atexit runs hooks in reverse order of registration. The trace hook is
  // registered before the platform's, so the platform's hook (closing runtimes, writing the card's
  // report) runs first and the trace file is finished last.
  tav_python::install_log_sink(m);
  // As the tools' main does, right after logging: the card (emulated or
  // replayed) and the recorder the environment asks for.
  tav_python::select_process_platform(m, tav_python::close_every_runtime);

  // Passing module="tav" sets the record types' __module__, so their reprs and pickles name tav.
  // load_progress in runtime.cpp finds LoadProgress by importing tav and reading this attribute,
  // so the name must stay.
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  m.attr("HostSlice") = namedtuple("HostSlice", "page page_offset file_offset size",
                                   py::arg("module") = "tav");
  // The field order must match load_progress's positional arguments: batches_done, batch_count,
  // tiles_done, tile_count.
  m.attr("LoadProgress") = namedtuple("LoadProgress", "batches_done batch_count tiles_done tile_count",
                                      py::arg("module") = "tav");

  // The exception classes are registered before the classes whose methods raise them.
  tav_python::register_errors(m);
  tav_python::register_logging(m);
  tav_python::register_application(m);
  tav_python::register_cards(m);
  tav_python::register_runtime(m);
}
