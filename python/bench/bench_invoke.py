#!/usr/bin/env python3
"""Host call round trips from Python next to the same calls from C++, in one
run: runs bench_host_invoke (Google Benchmark, the C++ figures) and times the
same two calls through the tav module on the same emulated card settings (the
card answers every mark at once, keeps no trace, checks no rules), then
prints both and their difference and ratio.

Goals: a 64-byte call costs at most 2 us more from Python; a 16 MiB call
from a numpy array at most 1.1x the C++ call.

    PYTHONPATH=build/dev/python /usr/bin/python3 python/bench/bench_invoke.py \
        [--cxx build/dev/bench/bench_host_invoke]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

# As in the C++ program, nothing listens to the log.
os.environ["TAV_LOG"] = "off"
os.environ.pop("TAV_TRACE", None)

import numpy as np  # noqa: E402

import tav  # noqa: E402
import tav_testing  # noqa: E402

SMALL = 64
LARGE = 16 * 1024 * 1024
CARD = "on,virtual-clock,rules=off,trace-limit=0"


def cxx_figures(program):
    with tempfile.TemporaryDirectory() as work:
        out = pathlib.Path(work) / "cxx.json"
        subprocess.run(
            [
                program,
                "--benchmark_filter=BM_Invoke(Small|Large)$",
                f"--benchmark_out={out}",
                "--benchmark_out_format=json",
                "--benchmark_repetitions=3",
                "--benchmark_report_aggregates_only=true",
            ],
            check=True,
            capture_output=True,
            text=True,
        )
        document = json.loads(out.read_text())
    figures = {}
    for entry in document["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            figures[entry["run_name"]] = entry["us_per_call"]
    return figures["BM_InvokeSmall"], figures["BM_InvokeLarge"]


def per_call_us(session, name, data, rounds, repetitions=3):
    session.invoke(name, data)  # warm
    best = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(rounds):
            session.invoke(name, data)
        best.append((time.perf_counter() - start) / rounds * 1e6)
    return sorted(best)[len(best) // 2]


def python_figures():
    app = tav.Application.read(tav_testing.timing_package(SMALL, LARGE))
    with tav.Runtime.open(configuration=tav_testing.configuration_image(), emulator=CARD) as runtime:
        runtime.load(app, tav_testing.bootloader())
        with runtime.host_session(app) as session:
            session.start()
            small = np.full(SMALL, 0x5A, dtype=np.uint8)
            large = np.full(LARGE, 0x5A, dtype=np.uint8)
            return (
                per_call_us(session, "small", small, 20000),
                per_call_us(session, "large", large, 20),
            )


def main():
    here = pathlib.Path(tav.__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx", default=str(here.parent / "bench" / "bench_host_invoke"))
    args = parser.parse_args()

    cxx_small, cxx_large = cxx_figures(args.cxx)
    py_small, py_large = python_figures()
    print(f"{'call':<16}{'C++ us':>12}{'Python us':>12}{'difference':>14}{'ratio':>9}")
    for name, cxx, py in [("64 B", cxx_small, py_small), ("16 MiB numpy", cxx_large, py_large)]:
        print(f"{name:<16}{cxx:>12.2f}{py:>12.2f}{py - cxx:>+14.2f}{py / cxx:>9.3f}")
    small_ok = py_small - cxx_small <= 2.0
    large_ok = py_large / cxx_large <= 1.1
    print(f"64 B call: {py_small - cxx_small:+.2f} us from Python (goal: at most +2 us): "
          f"{'met' if small_ok else 'missed'}")
    print(f"16 MiB call: {py_large / cxx_large:.3f}x the C++ call (goal: at most 1.1x): "
          f"{'met' if large_ok else 'missed'}")
    return 0 if small_ok and large_ok else 1


if __name__ == "__main__":
    sys.exit(main())
