"""Paths a user names: str, bytes and os.PathLike alike; streams, devices and
directories refused quickly, naming the file."""

import errno
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import tav


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "as_path",
    [
        pytest.param(str, id="str"),
        pytest.param(pathlib.Path, id="pathlib"),
        pytest.param(BytesPath, id="bytes-pathlike"),
    ],
)
def test_every_path_form(as_path, package_bytes, configuration, bootloader, card, tmp_path):
    # A name that is not UTF-8 goes through as the kernel's bytes.
    directory = tmp_path / os.fsdecode(b"caf\xe9")
    directory.mkdir()
    files = {}
    for name, data in [("app", package_bytes), ("cfg", configuration), ("boot", bootloader)]:
        files[name] = directory / name
        files[name].write_bytes(data)
    app = tav.Application.read(as_path(files["app"]))
    assert [c.name for c in app.host_calls] == ["initialize", "run", "stream"]
    with tav.Runtime.open(configuration=as_path(files["cfg"]), emulator="on,virtual-clock") as rt:
        rt.load(app, as_path(files["boot"]))


def test_a_package_from_a_fifo(package_bytes, tmp_path):
    fifo = tmp_path / "app.fifo"
    os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as writer:
            writer.write(package_bytes)
            writer.flush()
            # More after the package is never read: the reader stops at the
            # message's end and closes its end.
            try:
                while True:
                    writer.write(bytes(1 << 16))
                    writer.flush()
            except BrokenPipeError:
                pass

    writer = threading.Thread(target=write)
    writer.start()
    app = tav.Application.read(fifo)
    writer.join(10)
    assert len(app.tiles) == 64


READERS = {
    "package": lambda path, card, app, bootloader: tav.Application.read(path),
    "configuration": lambda path, card, app, bootloader: tav.Runtime.open(
        configuration=path, emulator="on,virtual-clock"
    ),
    "bootloader": lambda path, card, app, bootloader: card.open().load(app, path),
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_directory_is_refused_at_once(reader, card, app, bootloader, tmp_path):
    with pytest.raises(IsADirectoryError) as raised:
        READERS[reader](tmp_path, card, app, bootloader)
    assert raised.value.errno == errno.EISDIR
    assert raised.value.filename == str(tmp_path)


@pytest.mark.parametrize("reader", ["configuration", "bootloader"])
def test_an_endless_stream_is_refused_naming_the_file(reader, card, app, bootloader):
    with pytest.raises(OSError) as raised:
        READERS[reader]("/dev/zero", card, app, bootloader)
    assert raised.value.errno == errno.EFBIG
    assert raised.value.filename == "/dev/zero"
    assert "more than" in str(raised.value)


def test_a_package_named_dev_zero(app):
    # The stream is read only as far as the message it starts declares.
    with pytest.raises(tav.PackageError) as raised:
        tav.Application.read("/dev/zero")
    assert raised.value.filename == "/dev/zero"
    assert str(raised.value).startswith("/dev/zero: ")


def test_a_missing_package_names_it(tmp_path):
    missing = tmp_path / "missing.tavexe"
    with pytest.raises(FileNotFoundError) as raised:
        tav.Application.read(BytesPath(missing))
    assert raised.value.filename == str(missing)


def test_ctrl_c_ends_the_wait_for_a_fifo_writer(tmp_path):
    fifo = tmp_path / "app.fifo"
    os.mkfifo(fifo)
    code = f"""
import tav
try:
    print("reading", flush=True)
    tav.Application.read({str(fifo)!r})
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, TAV_LOG="off"),
    )
    try:
        assert child.stdout.readline() == "reading\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
    assert out == "interrupted\n"
    assert child.returncode == 0
