"""Cards: the visible list (TAV_VISIBLE_DEVICES), the selections
Runtime.open takes, a card held exclusively by its runtime (DeviceBusyError,
wait=), and runtimes on two cards driven from two threads at once."""

import errno
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tav
from conftest import run_python

TESTS = pathlib.Path(__file__).parent

# What every child interpreter starts with: the fixtures' bytes, and the
# command this process has in /proc (what a busy error names).
PRELUDE = """
import dataclasses, errno, json, logging, os, signal, sys, threading
import tav, tav_testing
sys.path.insert(0, {tests!r})
from conftest import Invocations
configuration = tav_testing.configuration_image()
app = tav.Application.read(tav_testing.canonical_package(tiles=64))
bootloader = tav_testing.bootloader()
me = {{"pid": os.getpid(),
       "command": open("/proc/self/comm").read().strip()}}
"""


def child(code, **env):
    """Runs PRELUDE + `code` in a child with `env`; gives what it printed
    last, read as JSON."""
    env.setdefault("TAV_LOG", "off")
    env.setdefault("TAV_VISIBLE_DEVICES", None)
    env.setdefault("TAV_HOST_ROOT", None)
    source = PRELUDE.format(tests=str(TESTS)) + textwrap.dedent(code)
    done = run_python(source, **env)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.splitlines()[-1])


LIST = """
try:
    listed = [dataclasses.asdict(d) for d in tav.devices()]
    print(json.dumps({"devices": listed}))
except ValueError as error:
    # Opening a card goes through the same list, and fails the same way.
    try:
        tav.Runtime.open(configuration=configuration).close()
        opened = "opened"
    except ValueError as again:
        opened = str(again)
    print(json.dumps({"error": str(error), "open_error": opened}))
"""

EMULATED = ["emulated-00", "emulated-01", "emulated-02"]


@pytest.mark.parametrize(
    "visible, identities, error",
    [
        pytest.param(None, EMULATED, None, id="unset-every-card"),
        pytest.param("2,0", ["emulated-02", "emulated-00"], None, id="indices-reordered"),
        pytest.param("emulated-01", ["emulated-01"], None, id="identity"),
        pytest.param(" 1 ,emulated-00", ["emulated-01", "emulated-00"], None, id="mixed-spaced"),
        pytest.param("", [], None, id="empty-none"),
        pytest.param("3", None, 'entry "3" names no card', id="index-past-the-end"),
        pytest.param("0,bogus", None, 'entry "bogus" names no card', id="unknown-identity"),
        pytest.param("1,emulated-01", None, 'entry "emulated-01" names card emulated-01 a second',
                     id="duplicate"),
    ],
)
def test_devices_are_the_visible_cards(visible, identities, error):
    told = child(LIST, TAV_EMULATOR="cards=3,virtual-clock", TAV_VISIBLE_DEVICES=visible)
    if error is not None:
        assert "TAV_VISIBLE_DEVICES" in told["error"] and error in told["error"], told
        assert told["open_error"] == told["error"]
        return
    assert [d["identity"] for d in told["devices"]] == identities
    # Renumbered from 0 in the order listed; each at its own node.
    assert [d["index"] for d in told["devices"]] == list(range(len(identities)))
    assert [d["node"] for d in told["devices"]] == [
        f"/dev/tav{int(i.removeprefix('emulated-'))}" for i in identities
    ]
    assert all(d["emulated"] and d["holder"] is None for d in told["devices"])


OPEN = """
def opened(device):
    try:
        with tav.Runtime.open(device, configuration=configuration) as runtime:
            return [runtime.identity, runtime.device]
    except Exception as error:
        return [type(error).__name__, str(error)]

print(json.dumps({repr(d): opened(d) for d in [None, 0, 1, "1", "emulated-02", "/dev/tav0",
                                               b"/dev/tav2", "/dev/tav1", 2, "all"]}))
"""


def test_runtime_open_takes_the_selections_of_tavrun():
    # Cards 2 and 0 of three are visible, in that order.
    told = child(OPEN, TAV_EMULATOR="cards=3,virtual-clock", TAV_VISIBLE_DEVICES="2,0")
    assert told == {
        "None": ["emulated-02", "/dev/tav2"],  # the first visible card
        "0": ["emulated-02", "/dev/tav2"],
        "1": ["emulated-00", "/dev/tav0"],
        "'1'": ["emulated-00", "/dev/tav0"],
        "'emulated-02'": ["emulated-02", "/dev/tav2"],
        "'/dev/tav0'": ["emulated-00", "/dev/tav0"],
        "b'/dev/tav2'": ["emulated-02", "/dev/tav2"],
        "'/dev/tav1'": ["ValueError",
                        'device "/dev/tav1": not among the visible cards (TAV_VISIBLE_DEVICES)'],
        "2": ["ValueError", 'device "2" names no visible card (2 visible)'],
        "'all'": ["ValueError",
                  "device all: names 2 cards, and a runtime drives one (open a runtime per card)"],
    }


@pytest.mark.parametrize(
    "device",
    [
        pytest.param(None, id="default"),
        pytest.param(0, id="index"),
        pytest.param("0", id="index-str"),
        pytest.param("emulated-00", id="identity"),
        pytest.param("/dev/tav0", id="node"),
        pytest.param(b"/dev/tav0", id="node-bytes"),
        pytest.param(pathlib.Path("/dev/tav0"), id="node-pathlib"),
        pytest.param(pathlib.Path("dev/tav0"), id="node-relative"),
    ],
)
def test_selections_of_an_own_emulated_card(configuration, monkeypatch, device):
    # A card of the runtime's own is its host's one card.
    monkeypatch.delenv("TAV_VISIBLE_DEVICES", raising=False)
    monkeypatch.chdir("/")
    with tav.Runtime.open(device, configuration=configuration,
                          emulator="on,virtual-clock") as runtime:
        assert (runtime.identity, runtime.device) == ("emulated-00", "/dev/tav0")


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        pytest.param({"device": 1}, ValueError, 'device "1" names no visible card (1 visible)',
                     id="index-past-the-end"),
        pytest.param({"device": "emulated-07"}, ValueError,
                     'device "emulated-07" names no visible card', id="unknown-identity"),
        pytest.param({"device": 1.5}, TypeError, "device must be a card index (int), an identity",
                     id="float"),
        pytest.param({"device": True}, TypeError, "not bool", id="bool"),
        pytest.param({"wait": -1}, ValueError, "wait must be a number of seconds, 0 or more",
                     id="negative-wait"),
        pytest.param({"wait": math.nan}, ValueError, "0 or more, not nan", id="nan-wait"),
        pytest.param({"wait": "5"}, TypeError, "wait must be a number of seconds, not str",
                     id="str-wait"),
    ],
)
def test_refused_selections_and_waits(configuration, monkeypatch, arguments, error, text):
    monkeypatch.delenv("TAV_VISIBLE_DEVICES", raising=False)
    with pytest.raises(error) as raised:
        tav.Runtime.open(configuration=configuration, emulator="on,virtual-clock", **arguments)
    assert text in str(raised.value)


BUSY = """
first = tav.Runtime.open(configuration=configuration)
held = [dataclasses.asdict(d) for d in tav.devices()]
try:
    tav.Runtime.open(0, configuration=configuration)
    refused = None
except tav.DeviceBusyError as error:
    refused = {"text": str(error), "kind": error.kind, "identity": error.identity,
               "node": error.node, "pid": error.pid, "command": error.command,
               "errno": error.errno, "filename": error.filename,
               "oserror": isinstance(error, OSError),
               "driver_error": isinstance(error, tav.DriverError)}
first.close()
free = [dataclasses.asdict(d) for d in tav.devices()]
with tav.Runtime.open(configuration=configuration) as again:
    again.load(app, bootloader)
    with again.host_session(app) as session:
        session.start()
        ran = len(session.invoke("run", bytes(16)))
print(json.dumps({"me": me, "held": held, "refused": refused, "free": free, "ran": ran}))
"""


def test_a_held_card_is_busy_until_closed():
    told = child(BUSY, TAV_EMULATOR="on,virtual-clock")
    me = told["me"]
    assert told["refused"] == {
        "text": f"card emulated-00 (/dev/tav0) is in use by process {me['pid']} "
                f"({me['command']})",
        "kind": "busy", "identity": "emulated-00", "node": "/dev/tav0",
        "pid": me["pid"], "command": me["command"],
        "errno": errno.EBUSY, "filename": "/dev/tav0", "oserror": True, "driver_error": True,
    }
    assert told["held"][0]["holder"] == me
    # Closing lets the card go: the next runtime opens it and works.
    assert told["free"][0]["holder"] is None
    assert told["ran"] == 16


# A card held by `holder`, opened with a wait from the main thread; the wait
# announces itself once on the log, and `{when_waiting}` runs from that
# record (on the waiting thread, while it waits).
WAIT = """
holder = tav.Runtime.open(configuration=configuration)
records = []
waiting = threading.Event()

class Heard(logging.Handler):
    def emit(self, record):
        records.append(record.tav_fields)
        waiting.set()
        {when_waiting}

logging.getLogger("tav.tav_python").addHandler(Heard())
assert tav.log_to_python()

def free_it():
    waiting.wait(60)
    holder.close()

threading.Thread(target=free_it, daemon=True).start() if {frees} else None
try:
    with tav.Runtime.open(configuration=configuration, wait={wait}) as runtime:
        outcome = ["opened", runtime.identity]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
if not holder.closed:
    holder.close()
with tav.Runtime.open(configuration=configuration) as again:
    pass
print(json.dumps({{"me": me, "outcome": outcome, "records": records}}))
"""


@pytest.mark.parametrize(
    "wait, frees, when_waiting, outcome",
    [
        # Another thread closes the holder while the open waits.
        pytest.param("60", True, "pass", ["opened", "emulated-00"], id="freed-meanwhile"),
        pytest.param("math.inf", True, "pass", ["opened", "emulated-00"], id="freed-no-limit"),
        # Nobody frees it: the wait ends in the busy error.
        pytest.param("0.2", False, "pass", ["DeviceBusyError", None], id="expires"),
        # Ctrl-C ends the wait.
        pytest.param("60", False, "os.kill(os.getpid(), signal.SIGINT)",
                     ["KeyboardInterrupt", ""], id="ctrl-c"),
    ],
)
def test_wait_for_a_held_card(wait, frees, when_waiting, outcome):
    code = WAIT.format(wait=wait, frees=frees, when_waiting=when_waiting)
    if "math" in wait:
        code = "import math\n" + code
    # The real clock: a wait on the virtual clock passes at once.
    told = child(code, TAV_EMULATOR="on", TAV_LOG="warn")
    me = told["me"]
    busy = f"card emulated-00 (/dev/tav0) is in use by process {me['pid']} ({me['command']})"
    expected = [outcome[0], busy if outcome[1] is None else outcome[1]]
    assert told["outcome"] == expected
    # Said once, naming the holder, however long the wait.
    assert told["records"] == [{"card": "emulated-00", "node": "/dev/tav0", "pid": me["pid"],
                                "command": me["command"], "reason": busy}]


def test_a_busy_card_fails_at_once_without_wait():
    told = child(WAIT.format(wait=0, frees=False, when_waiting="pass"), TAV_EMULATOR="on",
                 TAV_LOG="warn")
    assert told["outcome"][0] == "DeviceBusyError"
    assert told["records"] == []  # no wait, nothing announced


# Two cards, one thread each. The first thread's open waits inside the
# module for card 0, which the main thread holds until the second thread has
# loaded card 1 and finished its calls there: the second thread's Python
# code runs, and its card works, while the first is inside a call. Then both
# invoke at once, from a barrier. Nothing depends on timing: were the GIL
# kept by the waiting open (or the two cards behind one lock), the second
# thread could never finish and free card 0, and the wait would run out.
PARALLEL = """
holder = tav.Runtime.open(0, configuration=configuration)
first_waiting, second_done = threading.Event(), threading.Event()
logging.getLogger("tav.tav_python").addHandler(
    type("Heard", (logging.Handler,), {{"emit": lambda self, r: first_waiting.set()}})())
assert tav.log_to_python()
together = threading.Barrier(2)
results = {{}}

def drive(index, before_together):
    try:
        with tav.Runtime.open(index, configuration=configuration, wait=300) as runtime:
            runtime.load(app, bootloader)
            with runtime.host_session(app) as session:
                session.start()
                expected = Invocations(app)
                wrong = 0
                def invoke(n):
                    nonlocal wrong
                    for k in range(n):
                        data = bytes((k + index + j) % 256 for j in range(16))
                        out = session.invoke("run", data)
                        wrong += int((out != expected.expect("run", data)).any())
                before_together(invoke)
                together.wait(120)
                invoke({rounds})
                results[index] = {{"identity": runtime.identity, "wrong": wrong,
                                   "calls": expected.counts["run"]}}
    except BaseException as error:
        results[index] = {{"error": repr(error)}}
        together.abort()

first_opened = threading.Event()

def first_alone(invoke):
    first_opened.set()
    results["first opened after second done"] = second_done.is_set()

def second_alone(invoke):
    first_waiting.wait(120)
    invoke(20)
    results["first still waiting"] = first_waiting.is_set() and not first_opened.is_set()
    second_done.set()

threads = [threading.Thread(target=drive, args=(0, first_alone)),
           threading.Thread(target=drive, args=(1, second_alone))]
threads[0].start()
threads[1].start()
second_done.wait(120)
holder.close()
for t in threads:
    t.join(240)
print(json.dumps({{"results": results, "alive": [t.is_alive() for t in threads]}}))
"""


def test_two_cards_driven_from_two_threads():
    rounds = 100
    told = child(PARALLEL.format(rounds=rounds), TAV_EMULATOR="cards=2", TAV_LOG="warn")
    assert told["alive"] == [False, False]
    results = told["results"]
    assert results["0"] == {"identity": "emulated-00", "wrong": 0, "calls": rounds}
    assert results["1"] == {"identity": "emulated-01", "wrong": 0, "calls": rounds + 20}
    assert results["first still waiting"] is True
    assert results["first opened after second done"] is True


HOLD = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def test_a_node_another_process_holds(tmp_path, configuration):
    # A FIFO stands for the node: it opens and locks as a card's node does,
    # and refuses the mapping that follows, so no card is needed.
    node = tmp_path / "tav9"
    os.mkfifo(node)
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(node)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        command = pathlib.Path(f"/proc/{holder.pid}/comm").read_text().strip()
        with pytest.raises(tav.DeviceBusyError) as raised:
            tav.Runtime.open(node, configuration=configuration, emulator="")
        error = raised.value
        assert (error.identity, error.node, error.pid, error.command) == (
            "node-tav9", str(node), holder.pid, command)
        assert str(error) == f"card node-tav9 ({node}) is in use by process {holder.pid} ({command})"
    finally:
        holder.stdin.close()
        holder.wait(30)
    # The lock went with its holder: the open gets past it, to the mapping.
    with pytest.raises(tav.DeviceIoError) as raised:
        tav.Runtime.open(node, configuration=configuration, emulator="")
    assert raised.value.operation == "map configuration BAR"
