"""Opening, loading and failing: the right exception, and the card left with
nothing attached."""

import errno
import json
import os
import pathlib

import numpy as np
import pytest

import tav
import tav_testing
from conftest import run_python


@pytest.mark.parametrize(
    "device",
    [
        pytest.param("/dev/tav-missing", id="str"),
        pytest.param(b"/dev/tav-missing", id="bytes"),
        pytest.param(pathlib.Path("/dev/tav-missing"), id="pathlib"),
    ],
)
def test_missing_device(card, device):
    with pytest.raises(tav.DeviceIoError) as raised:
        tav.Runtime.open(device, configuration=card.configuration, emulator="on,virtual-clock")
    error = raised.value
    # An OSError as Python code expects one, and still the library's error.
    assert isinstance(error, OSError) and isinstance(error, tav.DriverError)
    assert error.errno == errno.ENOENT
    assert error.strerror == os.strerror(errno.ENOENT)
    assert error.filename == "/dev/tav-missing"
    assert error.operation == "open TAV device"
    assert str(error) == (
        f"device /dev/tav-missing: open TAV device: {os.strerror(errno.ENOENT)} "
        f"(os error {errno.ENOENT})"
    )
    assert error.kind == "io"


def test_device_must_be_a_selection(card):
    # An int is a card's index now; other objects are refused by type.
    with pytest.raises(TypeError, match="device must be a card index"):
        tav.Runtime.open(4.2, configuration=card.configuration, emulator="on,virtual-clock")


@pytest.mark.skipif(os.path.exists("/dev/tav0"), reason="a card is present")
def test_real_card_absent(configuration):
    with pytest.raises(tav.DeviceIoError) as raised:
        tav.Runtime.open(configuration=configuration, emulator="")
    assert raised.value.errno == errno.ENOENT


def test_malformed_emulator_settings(configuration):
    with pytest.raises(ValueError, match="invalid emulator settings 'on,warp-speed'"):
        tav.Runtime.open(configuration=configuration, emulator="on,warp-speed")


def test_environment_selects_the_emulator(configuration, tmp_path):
    report = tmp_path / "env-card.json"
    (tmp_path / "cfg").write_bytes(configuration)
    code = f"""
import tav
with tav.Runtime.open(configuration={str(tmp_path / 'cfg')!r}) as runtime:
    assert runtime.emulator == {f"virtual-clock,report={report}"!r}, runtime.emulator
# The keyword wins over the environment.
with tav.Runtime.open(configuration={str(tmp_path / 'cfg')!r}, emulator="on") as runtime:
    assert runtime.emulator == "on"
"""
    done = run_python(code, TAV_EMULATOR=f"virtual-clock,report={report}", TAV_LOG="off")
    assert done.returncode == 0, done.stderr
    # The environment's card is the process's, as in the tools: its report
    # is written when the interpreter exits.
    assert json.loads(report.read_text())["clock"] == "virtual"


@pytest.mark.parametrize(
    "value, text",
    [
        # The tools' own words, from the function they call.
        pytest.param("virtual-clok", 'invalid TAV_EMULATOR value "virtual-clok"', id="setting"),
        pytest.param("replay=/nonexistent/run.tavrec", "cannot replay /nonexistent/run.tavrec: ",
                     id="replay"),
    ],
)
def test_invalid_environment_never_opens_the_real_card(configuration, tmp_path, value, text):
    (tmp_path / "cfg").write_bytes(configuration)
    code = f"""
import tav
try:
    tav.Runtime.open("/nonexistent/tav0", configuration={str(tmp_path / 'cfg')!r})
except ValueError as error:
    print(error)
"""
    done = run_python(code, TAV_EMULATOR=value, TAV_LOG="off")
    assert done.returncode == 0, done.stderr
    assert text in done.stdout


def test_configuration_from_a_path(card, tmp_path, configuration):
    path = tmp_path / "r340-init.tavcfg"
    path.write_bytes(configuration)
    with tav.Runtime.open(configuration=path, emulator="on,virtual-clock") as runtime:
        assert not runtime.closed
    with pytest.raises(FileNotFoundError):
        tav.Runtime.open(configuration=tmp_path / "none.tavcfg", emulator="on,virtual-clock")


def test_bad_configuration_image_closes_the_device(card):
    with pytest.raises(tav.InvalidDeviceData):
        tav.Runtime.open(configuration=b"not an image", emulator=f"on,virtual-clock,report={card.report_path}")
    card.assert_released()


def test_bad_bootloader(card, app):
    with card.open() as runtime:
        with pytest.raises(tav.ElfError) as raised:
            runtime.load(app, b"\x7fELF but not really")
        assert str(raised.value).startswith("ELF error: ")
    card.assert_released()


def test_load_progress(card, bootloader, full_package_bytes):
    app = tav.Application.read(full_package_bytes)
    heard = []
    with card.open() as runtime:
        runtime.load(app, bootloader, progress=heard.append)
    assert heard[-1] == tav.LoadProgress(23, 23, 1472, 1472)
    assert [p.batches_done for p in heard] == list(range(1, 24))
    assert all(isinstance(p, tav.LoadProgress) for p in heard)
    card.assert_released()


def test_progress_exception_stops_the_load(card, bootloader, full_package_bytes):
    app = tav.Application.read(full_package_bytes)
    heard = []

    def progress(p):
        heard.append(p)
        if p.batches_done == 3:
            raise RuntimeError("enough")

    with card.open() as runtime:
        with pytest.raises(RuntimeError, match="enough"):
            runtime.load(app, bootloader, progress=progress)
        assert runtime.stopped
    # The load stopped at the next batch rather than running to the end.
    assert len(heard) == 3
    report = card.report()
    card.assert_released(report)
    assert not report["faulted"], report["fault_reason"]


@pytest.mark.parametrize(
    "call_back",
    [
        lambda runtime, app, bootloader: runtime.close(),
        lambda runtime, app, bootloader: runtime.__exit__(None, None, None),
        lambda runtime, app, bootloader: runtime.load(app, bootloader),
        lambda runtime, app, bootloader: runtime.host_session(app),
    ],
    ids=["close", "exit", "load", "host_session"],
)
def test_progress_calling_back_into_its_runtime_is_refused(card, app, bootloader, call_back):
    # Each would wait for the load that is calling the callback: refused with
    # RuntimeError instead, which then stops the load like any exception.
    refused = []

    def progress(p):
        try:
            call_back(runtime, app, bootloader)
        except RuntimeError as error:
            refused.append(str(error))
            raise

    with card.open() as runtime:
        with pytest.raises(RuntimeError, match="busy with a call on this thread"):
            runtime.load(app, bootloader, progress=progress)
        assert len(refused) == 1
        assert runtime.stopped
        assert not runtime.closed
    card.assert_released()


def test_stuck_card_times_out_and_releases(card, app, bootloader):
    # The second answer asked of mark 1 on 0x3030 (the first is the startup
    # acknowledgement) never comes: the first phase of the first call.
    with card.open("on,virtual-clock,stuck-mark=0x3030:1:2") as runtime:
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            session.start()
            with pytest.raises(tav.DeviceTimeout) as raised:
                session.invoke("run", bytes(16))
            assert raised.value.kind == "timeout"
            assert isinstance(raised.value, TimeoutError)
            assert isinstance(raised.value, tav.DriverError)
            assert str(raised.value).startswith("device timeout: host call run phase 0/2: ")
            # The session stays attached after a failed invocation.
            assert session.attached
    report = card.report()
    card.assert_released(report)
    assert report["faulted"]


def test_log_events_to_standard_error_and_to_python(package_bytes, tmp_path):
    path = tmp_path / "app.tavexe"
    path.write_bytes(package_bytes)
    code = f"""
import logging, tav
records = []
class Keep(logging.Handler):
    def emit(self, record): records.append(record)
logging.getLogger("tav").addHandler(Keep())
logging.getLogger("tav").setLevel(logging.DEBUG)
tav.Application.read({str(path)!r})
assert records == []
assert tav.log_to_python()
tav.Application.read({str(path)!r})
for r in records:
    print(r.name, r.levelname, r.getMessage(), r.tav_fields)
"""
    done = run_python(code, TAV_LOG="info", NO_COLOR="1")
    assert done.returncode == 0, done.stderr
    # Before log_to_python: the tools' lines on standard error.
    assert " INFO reading application package" in done.stderr
    assert "application package read tiles=64 compiler=" in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "tav.tav_package INFO reading application package {}"
    assert lines[1].startswith("tav.tav_package INFO application package read tiles=64 compiler=")
    assert "'tiles': 64" in lines[1]


def test_log_filter_from_the_environment(package_bytes, tmp_path):
    path = tmp_path / "app.tavexe"
    path.write_bytes(package_bytes)
    done = run_python(f"import tav; tav.Application.read({str(path)!r})", TAV_LOG="warn")
    assert done.returncode == 0 and done.stderr == ""


def test_trace_file(package_bytes, configuration, bootloader, tmp_path):
    for name, data in [("app", package_bytes), ("cfg", configuration), ("boot", bootloader)]:
        (tmp_path / name).write_bytes(data)
    trace = tmp_path / "trace.json"
    code = f"""
import tav
app = tav.Application.read({str(tmp_path / 'app')!r})
with tav.Runtime.open(configuration={str(tmp_path / 'cfg')!r}, emulator="on,virtual-clock") as rt:
    rt.load(app, {str(tmp_path / 'boot')!r})
"""
    done = run_python(code, TAV_TRACE=str(trace), TAV_LOG="off")
    assert done.returncode == 0, done.stderr
    events = json.loads(trace.read_text())["traceEvents"]
    names = {e.get("name") for e in events}
    # Host spans of the load, and the emulated card's own track.
    assert "install bootloader" in names
    assert any(e.get("ph") == "M" and "TAV card (emulated)" in json.dumps(e) for e in events)


@pytest.mark.parametrize(
    "misuse, error, text",
    [
        pytest.param(lambda rt, app, boot: rt.load(app, boot, final_mark=70000), ValueError,
                     "final_mark 70000 is out of range", id="final-mark-range"),
        pytest.param(lambda rt, app, boot: rt.load(app, boot, final_mark=-1), TypeError, "",
                     id="final-mark-negative"),
        pytest.param(lambda rt, app, boot: rt.load(app, 42), TypeError, "bootloader",
                     id="bootloader-kind"),
        pytest.param(lambda rt, app, boot: rt.host_session("app.tavexe"), TypeError, "",
                     id="application-kind"),
    ],
)
def test_misuse_is_refused_before_the_card(card, app, bootloader, misuse, error, text):
    with card.open() as runtime:
        with pytest.raises(error, match=text) as raised:
            misuse(runtime, app, bootloader)
        assert not isinstance(raised.value, tav.DriverError)
        # Nothing reached the card: a load still works.
        runtime.load(app, bootloader)
    card.assert_released()


def test_record_and_replay_as_the_tools_do(package_bytes, configuration, bootloader, tmp_path):
    for name, data in [("app", package_bytes), ("cfg", configuration), ("boot", bootloader)]:
        (tmp_path / name).write_bytes(data)
    recording = tmp_path / "run.tavrec"
    code = f"""
import tav
app = tav.Application.read({str(tmp_path / 'app')!r})
runtime = tav.Runtime.open(configuration={str(tmp_path / 'cfg')!r})
runtime.load(app, {str(tmp_path / 'boot')!r})
session = runtime.host_session(app)
session.start()
print(bytes(session.invoke("run", bytes(range(16)))).hex())
# Left open: the exit closes the runtime before it finishes the recording.
"""
    recorded = run_python(code, TAV_EMULATOR="on,virtual-clock", TAV_RECORD=str(recording),
                          TAV_LOG="off")
    assert recorded.returncode == 0, recorded.stderr
    assert recording.stat().st_size > 0
    assert not os.path.exists(f"{recording}.partial")
    # The recording plays the card: the same answers, with no emulator.
    replayed = run_python(code, TAV_EMULATOR=f"replay={recording}", TAV_LOG="warn")
    assert replayed.returncode == 0, replayed.stderr
    assert replayed.stdout == recorded.stdout and len(recorded.stdout.strip()) == 32
    assert "the host ended before the recording" not in replayed.stderr
