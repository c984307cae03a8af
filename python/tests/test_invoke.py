"""Invoking host calls: inputs read in place from any buffer, outputs as new
arrays or filled in place, and every refused argument refused before the
card is touched."""

import numpy as np
import pytest

import tav
import tav_testing
from conftest import Invocations

RNG = np.random.default_rng(7)


def inputs_for(size):
    """The same input bytes in every form the module reads in place."""
    data = RNG.integers(0, 256, size, dtype=np.uint8).tobytes()
    padded = bytearray(b"\x11" * 5 + data + b"\x22" * 3)
    forms = {
        "bytes": data,
        "bytearray": bytearray(data),
        "numpy-uint8": np.frombuffer(data, dtype=np.uint8).copy(),
        "memoryview-slice": memoryview(padded)[5 : 5 + size],
    }
    if size % 4 == 0 and size:
        # Another dtype and shape: the bytes count, not the elements.
        forms["numpy-float32-2d"] = np.frombuffer(data, dtype=np.float32).reshape(-1, 2 if size >= 8 else 1).copy()
    return data, forms


def test_every_call_from_every_buffer(started):
    runtime, session, expected = started
    for call in session.host_calls:
        data, forms = inputs_for(call.input_size)
        for form, value in forms.items():
            out = session.invoke(call.name, value)
            assert isinstance(out, np.ndarray) and out.dtype == np.uint8 and out.ndim == 1
            np.testing.assert_array_equal(
                out, expected.expect(call.name, data), err_msg=f"{call.name} from {form}"
            )


def test_repeated_invocations_differ_and_match(started):
    # The card keys each output on the invocation number: a module that
    # invoked twice, or not at all, would be found out.
    runtime, session, expected = started
    data, _ = inputs_for(16)
    outs = [session.invoke("run", data) for _ in range(3)]
    for out in outs:
        np.testing.assert_array_equal(out, expected.expect("run", data))
    assert not np.array_equal(outs[0], outs[1])


@pytest.mark.parametrize(
    "make_out",
    [
        pytest.param(lambda n: np.full(n, 0xEE, dtype=np.uint8), id="numpy-uint8"),
        pytest.param(lambda n: bytearray(b"\xee" * n), id="bytearray"),
        pytest.param(lambda n: np.full(n // 2, 7, dtype=np.uint16), id="numpy-uint16"),
        pytest.param(
            lambda n: memoryview(np.full(n + 8, 0xEE, dtype=np.uint8))[4 : 4 + n], id="memoryview-slice"
        ),
    ],
)
@pytest.mark.parametrize("name", ["run", "stream"])
def test_out_filled_in_place(started, make_out, name):
    runtime, session, expected = started
    call = next(c for c in session.host_calls if c.name == name)
    data, _ = inputs_for(call.input_size)
    out = make_out(call.output_size)
    returned = session.invoke(name, data, out=out)
    assert returned is out
    np.testing.assert_array_equal(
        np.frombuffer(memoryview(out).cast("B"), dtype=np.uint8), expected.expect(name, data)
    )


def test_output_array_owns_its_memory(started):
    runtime, session, expected = started
    data, _ = inputs_for(16)
    first = session.invoke("run", data)
    want = expected.expect("run", data)
    session.invoke("run", data)
    expected.expect("run", data)
    # A view into the session's pages would have changed with the second call.
    np.testing.assert_array_equal(first, want)
    first[:] = 0  # and it is writable, like any new array


@pytest.mark.parametrize("name", ["small", "large"])
def test_outputs_of_every_size(card, bootloader, name):
    # A small output is copied into a new array, a large one handed over
    # whole: either way the caller gets the card's bytes in an array of its
    # own.
    app = tav.Application.read(tav_testing.timing_package(64, 64 * 1024, computed=True))
    expected = Invocations(app)
    size = next(c.input_size for c in app.host_calls if c.name == name)
    with card.open() as runtime:
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            session.start()
            data, _ = inputs_for(size)
            first = session.invoke(name, data)
            first_want = expected.expect(name, data)
            second = session.invoke(name, data)
            second_want = expected.expect(name, data)
            assert first.dtype == np.uint8 and first.shape == (size,)
            np.testing.assert_array_equal(first, first_want)
            np.testing.assert_array_equal(second, second_want)
            first[:] = 0  # writable, and shares nothing with the second
            np.testing.assert_array_equal(second, second_want)
    card.assert_released()


@pytest.mark.parametrize(
    "name, data, out, message",
    [
        pytest.param("run", bytes(15), None, r"'run' takes 16 input bytes, 15 given", id="short"),
        pytest.param("run", bytes(17), None, r"'run' takes 16 input bytes, 17 given", id="long"),
        pytest.param("initialize", b"x", None, r"'initialize' takes 0 input bytes, 1 given", id="none-taken"),
        pytest.param(
            "run",
            np.zeros(32, dtype=np.uint8)[::2],
            None,
            r"'run': the input is not C-contiguous \(16 bytes given, the call takes 16\)",
            id="strided",
        ),
        pytest.param(
            "stream",
            np.zeros((8, 24), dtype=np.uint8).T,
            None,
            r"'stream': the input is not C-contiguous \(192 bytes given, the call takes 96\)",
            id="transposed",
        ),
        pytest.param(
            "run", bytes(16), np.zeros(15, np.uint8), r"'run' returns 16 output bytes, out has 15", id="out-short"
        ),
        pytest.param(
            "run",
            bytes(16),
            np.zeros(32, np.uint8)[::2],
            r"'run': out is not C-contiguous \(16 bytes given, the call returns 16\)",
            id="out-strided",
        ),
        pytest.param("run", bytes(16), bytes(16), r"'run': out is read-only", id="out-read-only"),
    ],
)
def test_refused_arguments_leave_the_card_alone(started, name, data, out, message):
    runtime, session, expected = started
    with pytest.raises(ValueError, match=message):
        session.invoke(name, data, out=out)
    # The card counts invocations: had the refused one reached it, this
    # output would be keyed on the wrong number.
    good, _ = inputs_for(16)
    np.testing.assert_array_equal(session.invoke("run", good), expected.expect("run", good))


@pytest.mark.parametrize(
    "data, out, error",
    [
        pytest.param([1, 2, 3], None, TypeError, id="list-input"),
        pytest.param("sixteen chars!!!", None, TypeError, id="str-input"),
        pytest.param(bytes(16), [0] * 16, TypeError, id="list-out"),
    ],
)
def test_non_buffers_are_type_errors(started, data, out, error):
    runtime, session, expected = started
    with pytest.raises(error):
        session.invoke("run", data, out=out)


def test_unknown_call(started):
    runtime, session, expected = started
    with pytest.raises(KeyError, match="no host call 'nope'") as raised:
        session.invoke("nope", b"")
    assert not isinstance(raised.value, tav.DriverError)
    good, _ = inputs_for(16)
    np.testing.assert_array_equal(session.invoke("run", good), expected.expect("run", good))


def test_closed_session_and_runtime(card, app, bootloader):
    with card.open() as runtime:
        runtime.load(app, bootloader)
        session = runtime.host_session(app)
        session.start()
        assert session.attached and not session.closed
        session.close()
        session.close()
        assert session.closed and not session.attached
        with pytest.raises(ValueError, match="host session is closed"):
            session.invoke("run", bytes(16))
        other = runtime.host_session(app)
        other.start()
    # Leaving the runtime closed the session still open, pages first.
    assert other.closed and runtime.closed
    with pytest.raises(ValueError, match="runtime is closed"):
        runtime.host_session(app)
    with pytest.raises(ValueError, match="runtime is closed"):
        runtime.load(app, bootloader)
    card.assert_released()


def test_invoke_before_start_is_misuse(card, app, bootloader):
    with card.open() as runtime:
        runtime.load(app, bootloader)
        with runtime.host_session(app) as session:
            assert not session.attached
            with pytest.raises(RuntimeError, match="not attached; start"):
                session.invoke("run", bytes(16))
            session.attach()
            assert session.attached
