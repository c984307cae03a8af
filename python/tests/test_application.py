"""Reading packages: every kind of source, the records shown, and errors."""

import pathlib

import numpy as np
import pytest

import tav
import tav_testing


def describe(app):
    """Everything the module shows of a package, as plain values."""
    return {
        "header": (
            app.header.schema_version,
            app.header.target,
            app.header.tile_memory_base,
            app.header.tile_memory_size,
            app.header.compiler_version,
        ),
        "tiles": [
            (
                t.physical_tile,
                t.entry_point,
                t.command_address,
                t.diagnostic_address,
                [(s.address, s.memory_size, s.flags, s.data) for s in t.segments],
            )
            for t in app.tiles
        ],
        "bindings": [(b.name, b.dtype, b.dtype_name, b.shape) for b in app.bindings],
        "calls": [
            (
                c.name,
                c.command,
                c.input_size,
                c.output_size,
                c.phases,
                c.mode,
                c.invocations,
                c.inputs,
                c.outputs,
                c.input_batch_ends,
                c.output_batch_ends,
            )
            for c in app.host_calls
        ],
    }


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(lambda data, path: data, id="bytes"),
        pytest.param(lambda data, path: bytearray(data), id="bytearray"),
        pytest.param(lambda data, path: memoryview(b"xx" + data)[2:], id="memoryview-slice"),
        pytest.param(lambda data, path: np.frombuffer(data, dtype=np.uint8), id="numpy"),
        pytest.param(lambda data, path: str(path), id="str-path"),
        pytest.param(lambda data, path: path, id="pathlib"),
    ],
)
def test_every_source_gives_the_same_package(source, package_bytes, app, tmp_path):
    path = tmp_path / "app.tavexe"
    path.write_bytes(package_bytes)
    assert describe(tav.Application.read(source(package_bytes, path))) == describe(app)


def test_package_records(app):
    assert app.header.schema_version == 5
    assert app.header.target == "tav21"
    assert (app.header.tile_memory_base, app.header.tile_memory_size) == (0x4C000, 0x9C000)
    assert app.compiler_version == app.header.compiler_version != ""
    assert [t.physical_tile for t in app.tiles] == list(range(64))
    first = app.tiles[0]
    assert first.segments[0].address == first.entry_point
    assert len(first.segments[0].data) <= first.segments[0].memory_size
    calls = {c.name: (c.input_size, c.output_size, c.phases, c.mode) for c in app.host_calls}
    assert calls == {
        "initialize": (0, 4, 2, "whole"),
        "run": (16, 16, 2, "whole"),
        "stream": (96, 96, 11, "streaming"),
    }
    run = next(c for c in app.host_calls if c.name == "run")
    assert run.inputs == [tav.HostSlice(1, 64, 0, 8), tav.HostSlice(1, 72, 8, 8)]
    assert app.inputs and all(b.dtype == np.dtype(np.float16) for b in app.inputs)
    assert all(isinstance(b.shape, tuple) and len(b.shape) == 2 for b in app.inputs)
    names = [b.name for b in app.inputs + app.outputs + app.weights]
    assert [b.name for b in app.bindings] == names and len(names) >= 2


def test_records_outlive_the_application(package_bytes):
    segment = tav.Application.read(package_bytes).tiles[-1].segments[0]
    call = tav.Application.read(package_bytes).host_calls[1]
    assert len(segment.data) > 0
    assert call.name == "run"


@pytest.mark.parametrize(
    "data, kind, text",
    [
        pytest.param(
            tav_testing.invalid_package(),
            "invalid",
            "invalid package: incompatible package header",
            id="header",
        ),
        pytest.param(b"\x00\x00\x00", "capnp", "Cap'n Proto error: ", id="truncated"),
        pytest.param(b"", "capnp", "Cap'n Proto error: ", id="empty"),
    ],
)
def test_package_errors(data, kind, text):
    with pytest.raises(tav.PackageError) as raised:
        tav.Application.read(data)
    assert raised.value.kind == kind
    assert str(raised.value).startswith(text)
    assert raised.value.debug.split("(")[0] in ("Invalid", "Capnp")
    assert not isinstance(raised.value, tav.DriverError)


def test_package_path_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tav.Application.read(tmp_path / "missing.tavexe")
    assert raised.value.filename == str(tmp_path / "missing.tavexe")
    with pytest.raises(IsADirectoryError):
        tav.Application.read(str(tmp_path))
    with pytest.raises(TypeError, match="path or a bytes-like object"):
        tav.Application.read(42)
    with pytest.raises(ValueError, match="C-contiguous"):
        tav.Application.read(np.zeros(64, dtype=np.uint8)[::2])
