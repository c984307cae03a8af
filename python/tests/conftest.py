"""Fixtures of the tav module's tests: package bytes made in-process, runtimes
on the emulated card with an exit report, and the card's output formula."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import tav
import tav_testing

# A package small enough to load in a blink on the virtual clock; the load
# tests that need the full canonical package ask for it.
SMALL_TILES = 64


@pytest.fixture(scope="session")
def package_bytes():
    return tav_testing.canonical_package(tiles=SMALL_TILES)


@pytest.fixture(scope="session")
def full_package_bytes():
    return tav_testing.canonical_package()


@pytest.fixture(scope="session")
def app(package_bytes):
    return tav.Application.read(package_bytes)


@pytest.fixture(scope="session")
def configuration():
    return tav_testing.configuration_image()


@pytest.fixture(scope="session")
def bootloader():
    return tav_testing.bootloader()


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with `env` on top of this one's
    environment (a None value removes the variable)."""
    environment = dict(os.environ, **env)
    for name, value in env.items():
        if value is None:
            del environment[name]
    return subprocess.run(
        [sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120
    )


class Card:
    """Opens runtimes on an emulated card that writes its exit report."""

    def __init__(self, tmp_path, configuration):
        self.report_path = tmp_path / "card.json"
        self.configuration = configuration

    def open(self, settings="on,virtual-clock"):
        return tav.Runtime.open(
            configuration=self.configuration,
            emulator=f"{settings},report={self.report_path}",
        )

    def report(self):
        """The report the card wrote when its runtime closed."""
        return json.loads(self.report_path.read_text())

    def assert_released(self, report=None):
        """Nothing left attached, and the host detached it all itself (the
        kernel driver did not have to release anything at close)."""
        report = report or self.report()
        assert report["attachments"] == []
        assert report["attachments_released_at_close"] == 0
        assert report["descriptors_open"] == 0
        assert report["mappings_open"] == 0


@pytest.fixture
def card(tmp_path, configuration):
    return Card(tmp_path, configuration)


def card_output(call, data, invocation):
    """The output the emulated card computes for the `invocation`-th (from 1)
    invocation of `call` with input `data`, as its documentation gives it."""
    given = np.frombuffer(memoryview(data).cast("B"), dtype=np.uint8)
    # The card's copy of the input: the bytes of the input batches it read,
    # zero elsewhere. A streaming call's batch b is read at acknowledgement
    # 2b; the last acknowledgement is the extra one of an odd phase count
    # with outputs, else phases - 1.
    last_ack = call.phases if (call.phases % 2 == 1 and call.outputs) else call.phases - 1
    card_input = np.zeros(call.input_size, dtype=np.uint8)
    start = 0
    for batch, end in enumerate(call.input_batch_ends):
        if call.mode == "whole" or 2 * batch <= last_ack:
            for s in call.inputs[start:end]:
                card_input[s.file_offset : s.file_offset + s.size] = given[
                    s.file_offset : s.file_offset + s.size
                ]
        start = end

    j = np.arange(call.output_size, dtype=np.uint64)
    key = (call.command * 0x9E3779B1 + invocation * 0x85EBCA77) % 2**32
    key_bytes = np.array([(key >> (8 * k)) & 0xFF for k in range(4)], dtype=np.uint8)
    if len(card_input):
        base = card_input[j % len(card_input)]
    else:
        base = np.zeros(call.output_size, dtype=np.uint8)
    formula = base ^ key_bytes[j % 4] ^ (j % 251).astype(np.uint8)

    expected = np.zeros(call.output_size, dtype=np.uint8)
    for s in call.outputs:
        expected[s.file_offset : s.file_offset + s.size] = formula[
            s.file_offset : s.file_offset + s.size
        ]
    return expected


class Invocations:
    """Counts each call's invocations on one card, as the card does."""

    def __init__(self, app):
        self.calls = {c.name: c for c in app.host_calls}
        self.counts = {name: 0 for name in self.calls}

    def expect(self, name, data):
        self.counts[name] += 1
        return card_output(self.calls[name], data, self.counts[name])


@pytest.fixture
def started(card, app, bootloader):
    """A loaded runtime and a started session, with invocation counts. Once
    the test is done, the card must have seen nothing wrong and hold nothing
    attached."""
    with card.open() as runtime:
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            session.start()
            yield runtime, session, Invocations(app)
    report = card.report()
    card.assert_released(report)
    assert not report["faulted"], report["fault_reason"]
