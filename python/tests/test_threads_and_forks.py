"""Threads and forks: a close from one thread while another invokes, two
runtimes on two threads, one session at a time, and what a child of fork
may do with what it inherited."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import traceback

import numpy as np
import pytest

import tav

ROUNDS = 25


def invoke_until_refused(session, started, refused):
    """Invokes until the session is closed under it; the refusal is kept."""
    try:
        while True:
            session.invoke("run", bytes(16))
            started.set()
    except Exception as error:  # noqa: BLE001 - the test judges what came
        refused.append(error)
        started.set()


@pytest.mark.parametrize("closing", ["session", "runtime"])
def test_close_while_another_thread_invokes(card, app, bootloader, closing):
    for _ in range(ROUNDS):
        runtime = card.open()
        runtime.load(app, bootloader)
        session = runtime.host_session(app)
        session.start()
        started, refused = threading.Event(), []
        worker = threading.Thread(target=invoke_until_refused, args=(session, started, refused))
        worker.start()
        assert started.wait(30)
        (session if closing == "session" else runtime).close()
        worker.join(30)
        assert not worker.is_alive()
        # The invocation in flight was waited for; the next one was refused
        # as a call on a closed object, never a crash or a device error.
        assert len(refused) == 1 and isinstance(refused[0], ValueError), refused
        assert "closed" in str(refused[0])
        assert session.closed and not session.attached
        runtime.close()
        report = card.report()
        card.assert_released(report)
        assert not report["faulted"], report["fault_reason"]


def test_two_runtimes_on_two_threads_before_numpy(package_bytes, configuration, bootloader, tmp_path):
    # A fresh interpreter that never imported numpy itself: each thread's
    # first invocation makes the module's first numpy array.
    for name, data in [("app", package_bytes), ("cfg", configuration), ("boot", bootloader)]:
        (tmp_path / name).write_bytes(data)
    code = textwrap.dedent(
        f"""
        import sys, threading, tav
        app = tav.Application.read({str(tmp_path / 'app')!r})
        ready = threading.Barrier(2)
        failures = []
        def work():
            try:
                with tav.Runtime.open(configuration={str(tmp_path / 'cfg')!r},
                                      emulator="on,virtual-clock") as runtime:
                    runtime.load(app, {str(tmp_path / 'boot')!r})
                    with runtime.host_session(app) as session:
                        session.start()
                        ready.wait()
                        for _ in range(200):
                            assert len(session.invoke("run", bytes(16))) == 16
            except BaseException as error:
                failures.append(repr(error))
        threads = [threading.Thread(target=work) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(failures)
        sys.exit(1 if failures else 0)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
        env=dict(os.environ, TAV_LOG="off"),
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_one_session_at_a_time(card, app, bootloader):
    with card.open() as runtime:
        with pytest.raises(RuntimeError, match="no application is loaded"):
            runtime.host_session(app)
        runtime.load(app, bootloader)
        first = runtime.host_session(app)
        with pytest.raises(RuntimeError, match="already has an open host session"):
            runtime.host_session(app)
        with pytest.raises(RuntimeError, match="close it before loading"):
            runtime.load(app, bootloader)
        first.start()
        assert len(first.invoke("run", bytes(16))) == 16
        first.close()
        # Sessions one after another, as the card allows them.
        with runtime.host_session(app) as second:
            second.start()
            assert len(second.invoke("run", bytes(16))) == 16
        # A load that failed leaves nothing a session could talk to.
        with pytest.raises(tav.ElfError):
            runtime.load(app, b"\x7fELF but not really")
        with pytest.raises(RuntimeError, match="last load failed"):
            runtime.host_session(app)
    report = card.report()
    card.assert_released(report)
    assert not report["faulted"], report["fault_reason"]


def run_in_child(check):
    """Runs `check` in a child of fork; returns its traceback, or None when it
    passed. The child never returns into the test runner."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 0
        try:
            check()
        except BaseException:  # noqa: BLE001 - reported to the parent
            os.write(write_end, traceback.format_exc().encode())
            status = 1
        os._exit(status)
    os.close(write_end)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(read_end)
            return "the child did not finish within 30 s"
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as reader:
        told = reader.read().decode()
    return None if os.waitstatus_to_exitcode(status) == 0 else told or f"status {status}"


def test_fork_during_a_load(card, bootloader, full_package_bytes, configuration):
    app = tav.Application.read(full_package_bytes)
    with card.open() as runtime:
        loading, finish = threading.Event(), threading.Event()

        def progress(step):
            # The load holds the runtime while this waits: the fork comes now.
            loading.set()
            finish.wait(30)

        loader = threading.Thread(target=runtime.load, args=(app, bootloader),
                                  kwargs={"progress": progress})
        loader.start()
        assert loading.wait(30)

        def child():
            started = time.monotonic()
            with pytest.raises(RuntimeError, match="forked"):
                runtime.load(app, bootloader)
            with pytest.raises(RuntimeError, match="forked"):
                runtime.host_session(app)
            runtime.close()
            assert runtime.closed
            assert time.monotonic() - started < 5
            # A runtime of the child's own works.
            with tav.Runtime.open(configuration=configuration,
                                  emulator="on,virtual-clock") as own:
                own.load(tav.Application.read(full_package_bytes), bootloader)

        told = run_in_child(child)
        finish.set()
        loader.join(60)
        assert told is None, told
        # The parent's load went on untouched.
        with runtime.host_session(app) as session:
            session.start()
            assert len(session.invoke("run", bytes(16))) == 16
    report = card.report()
    card.assert_released(report)
    assert not report["faulted"], report["fault_reason"]


def test_fork_with_a_started_session(started):
    runtime, session, expected = started
    data = np.arange(16, dtype=np.uint8)

    def child():
        with pytest.raises(RuntimeError, match="forked"):
            session.invoke("run", data)
        session.close()
        runtime.close()
        assert session.closed and runtime.closed

    told = run_in_child(child)
    assert told is None, told
    # The child let the parent's pages be: the parent goes on.
    np.testing.assert_array_equal(session.invoke("run", data), expected.expect("run", data))
