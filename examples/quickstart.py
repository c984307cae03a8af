#!/usr/bin/env python3
"""Load the canonical package onto the emulated TAV card and invoke its host
calls from Python.

After `scripts/demo` (which builds into build/demo, the tav module included),
from the repository root:

    PYTHONPATH=build/demo/python /usr/bin/python3 examples/quickstart.py

The demo removes the fixtures it wrote when it ends, so this script writes
its own with build/demo/tools/tavpkg (--build names another build tree) into
a temporary directory. Give --package, --configuration and --bootloader to
use files of your own, and --real-card to talk to /dev/tav0 instead of the
emulated card (TAV_EMULATOR, when set, chooses the emulator's settings).
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

import tav

ROOT = pathlib.Path(__file__).resolve().parent.parent


def make_fixtures(build, work):
    """The canonical package, configuration image and bootloader, written by
    tavpkg as scripts/demo writes them."""
    tavpkg = build / "tools" / "tavpkg"
    if not tavpkg.exists():
        sys.exit(f"{tavpkg} not found: run scripts/demo first, or pass --build")
    files = {
        "package": work / "canonical.tavexe",
        "configuration": work / "r340-init.tavcfg",
        "bootloader": work / "tile_bootloader_cc_tav21.elf",
    }
    for command, path in [
        ("make-package", files["package"]),
        ("make-config", files["configuration"]),
        ("make-bootloader", files["bootloader"]),
    ]:
        subprocess.run([str(tavpkg), command, str(path)], check=True, stdout=subprocess.DEVNULL)
    return files


def run(files, emulator):
    app = tav.Application.read(files["package"])
    print(f"package: {len(app.tiles)} tiles, compiler {app.compiler_version}")
    for call in app.host_calls:
        print(f"  call {call.name}: {call.input_size} bytes in, {call.output_size} out, "
              f"{call.phases} phases, {call.mode}")

    def progress(p):
        print(f"\rloading: batch {p.batches_done}/{p.batch_count}", end="", flush=True)

    with tav.Runtime.open(configuration=files["configuration"], emulator=emulator) as runtime:
        runtime.load(app, files["bootloader"], progress=progress)
        print()
        with runtime.host_session(app) as session:
            session.start()
            rng = np.random.default_rng(1)
            for call in app.host_calls:
                data = rng.integers(0, 256, call.input_size, dtype=np.uint8)
                out = session.invoke(call.name, data)
                print(f"{call.name}: {out.size} bytes: {out[:16].tobytes().hex(' ')}"
                      f"{' ...' if out.size > 16 else ''}")
            # Outputs can also land in an array of your own, in place.
            result = np.empty(16, dtype=np.uint8)
            session.invoke("run", np.arange(16, dtype=np.uint8), out=result)
            print(f"run into out=: {result.tobytes().hex(' ')}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "demo")
    parser.add_argument("--package", type=pathlib.Path)
    parser.add_argument("--configuration", type=pathlib.Path)
    parser.add_argument("--bootloader", type=pathlib.Path)
    parser.add_argument("--real-card", action="store_true", help="use /dev/tav0")
    args = parser.parse_args()

    emulator = "" if args.real_card else os.environ.get("TAV_EMULATOR") or "on"
    with tempfile.TemporaryDirectory() as work:
        files = {"package": args.package, "configuration": args.configuration,
                 "bootloader": args.bootloader}
        if not all(files.values()):
            made = make_fixtures(args.build, pathlib.Path(work))
            files = {k: v or made[k] for k, v in files.items()}
        try:
            run(files, emulator)
        except (tav.PackageError, tav.DriverError) as error:
            sys.exit(f"error: {error}")


if __name__ == "__main__":
    main()
