"""Signals and threads: the interpreter's mask and SIGINT handler survive
device calls, Ctrl-C during a load or an invocation stops the work and
raises KeyboardInterrupt with the card released, and other threads run while
the card works."""

import errno
import os
import signal
import threading
import time

import pytest

import tav

# The card answers each mark only after this long (real clock), so a load of
# the canonical package spends seconds in the mark waits.
SLOW = "on,latency=200000"


def interrupt_after(seconds):
    """Sends SIGINT to this process from another thread, as Ctrl-C would."""
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def blocked_signals():
    return signal.pthread_sigmask(signal.SIG_BLOCK, [])


def test_open_leaves_the_mask_and_handler_as_they_were(card, app, bootloader):
    mask = blocked_signals()
    handler = signal.getsignal(signal.SIGINT)
    with card.open() as runtime:
        assert blocked_signals() == mask
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            session.start()
            session.invoke("run", bytes(16))
            assert blocked_signals() == mask
    assert blocked_signals() == mask
    assert signal.getsignal(signal.SIGINT) is handler
    # Ctrl-C still works between device calls.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)


def test_ctrl_c_during_a_load(card, bootloader, full_package_bytes):
    app = tav.Application.read(full_package_bytes)
    heard = []
    with card.open(SLOW) as runtime:
        interrupt_after(0.5)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            runtime.load(app, bootloader, progress=heard.append)
        elapsed = time.monotonic() - started
        assert runtime.stopped
    # Stopped at the next mark wait, long before the 23 batches were done.
    assert elapsed < 3, elapsed
    assert len(heard) < 23
    report = card.report()
    card.assert_released(report)
    assert not report["faulted"], report["fault_reason"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.SIGINT not in blocked_signals()


def replace_and_put_back():
    """What asyncio.run does around its loop: its own SIGINT handler, then
    the previous one set again. The interpreter's C handler is then the
    installed one, though Python's record of the handler looks unchanged."""
    previous = signal.signal(signal.SIGINT, lambda signum, frame: None)
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("between", [None, replace_and_put_back], ids=["untouched", "reset"])
def test_ctrl_c_during_an_invocation(card, app, bootloader, between):
    # The card never answers the first phase of the first call: without the
    # stop the invocation would wait its 10 seconds.
    with card.open("on,stuck-mark=0x3030:1:2") as runtime:
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            session.start()
            if between is not None:
                between()
            interrupt_after(0.3)
            started = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                session.invoke("run", bytes(16))
            assert time.monotonic() - started < 5
            assert runtime.stopped
    card.assert_released()


@pytest.mark.parametrize("installed", ["before open", "after start"])
def test_ctrl_c_goes_to_the_programs_own_handler(card, app, bootloader, installed):
    # A handler that does not raise: the stopped call then reports the stop
    # (inside a phase's wait the library reports it as that phase's timeout).
    heard = []

    def handler(signum, frame):
        heard.append(signum)

    previous = signal.getsignal(signal.SIGINT)
    if installed == "before open":
        signal.signal(signal.SIGINT, handler)
    try:
        with card.open("on,stuck-mark=0x3030:1:2") as runtime:
            runtime.load(app, bootloader)
            with runtime.host_session(app) as session:
                session.start()
                if installed == "after start":
                    signal.signal(signal.SIGINT, handler)
                interrupt_after(0.3)
                with pytest.raises(tav.DriverError) as raised:
                    session.invoke("run", bytes(16))
                assert f"stop requested: {os.strerror(errno.ECANCELED)}" in str(raised.value)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert heard == [signal.SIGINT]
    card.assert_released()


def test_ctrl_c_still_interrupts_a_blocking_read(card, app, bootloader):
    # Between device calls the interpreter's handling is as it was: a system
    # call that blocks is interrupted (not restarted), so Python raises at once.
    with card.open() as runtime:
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            session.start()
            session.invoke("run", bytes(16))
    read_end, write_end = os.pipe()
    # Ends the read should the signal not.
    unblock = threading.Timer(5, os.write, (write_end, b"x"))
    try:
        unblock.start()
        interrupt_after(0.2)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            os.read(read_end, 1)
        assert time.monotonic() - started < 3
    finally:
        unblock.cancel()
        unblock.join()
        os.close(read_end)
        os.close(write_end)


def test_ignored_ctrl_c_stays_ignored(card, app, bootloader):
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with card.open("on,latency=20000") as runtime:
            timer = interrupt_after(0.1)
            runtime.load(app, bootloader)  # runs to its end
            timer.join()
            assert not runtime.stopped
            assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)


def test_other_threads_run_during_a_load(card, bootloader, full_package_bytes):
    app = tav.Application.read(full_package_bytes)
    counted = 0
    done = threading.Event()

    def count():
        nonlocal counted
        while not done.is_set():
            counted += 1
            time.sleep(0.001)

    with card.open("on,latency=20000") as runtime:
        counter = threading.Thread(target=count)
        counter.start()
        try:
            time.sleep(0.05)
            before = counted
            runtime.load(app, bootloader)
            during = counted - before
        finally:
            done.set()
            counter.join()
    # The load takes most of a second; a thread shut out by the GIL would
    # not have counted at all meanwhile.
    assert during > 50, during


def test_calls_from_another_thread(card, app, bootloader):
    # Off the main thread the module blocks signals around its calls and
    # leaves Ctrl-C to the interpreter.
    errors = []

    def work():
        try:
            with card.open() as runtime:
                runtime.load(app, bootloader)
                with runtime.host_session(app) as session:
                    session.start()
                    session.invoke("run", bytes(16))
        except Exception as error:  # reported below
            errors.append(error)

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert errors == []
    card.assert_released()
