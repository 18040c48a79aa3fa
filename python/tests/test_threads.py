# SPDX-License-Identifier: MIT
"""Calls from many threads at once give what they give one at a time, and
the GIL is released while the library works."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import numpy as np
from PIL import Image

import tsraster
from conftest import ALL_CASES

FORMATS = ("RGB", "RGBA", "L", "LA")


def _read_all(path):
    return [tsraster.read(path, f) for f in FORMATS]


def test_concurrent_reads_writes_and_conversions(case_files, tmp_path):
    paths = [case_files[c.name] for c in ALL_CASES] * 4
    want = {p: _read_all(p) for p in set(paths)}
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for path, got in zip(paths, pool.map(_read_all, paths)):
            for a, b in zip(got, want[path]):
                np.testing.assert_array_equal(a, b)

        def write(i):
            case = ALL_CASES[i % len(ALL_CASES)]
            target = tmp_path / f"w{i}.ras"
            tsraster.write(target, case.rgb, rle=i % 2 == 1)
            tsraster.to_png(target, tmp_path / f"w{i}.png")
            return target

        targets = list(pool.map(write, range(3 * len(ALL_CASES))))
        pillow = list(pool.map(lambda p: np.asarray(Image.open(p).convert("RGB")), targets))
    for i, target in enumerate(targets):
        case = ALL_CASES[i % len(ALL_CASES)]
        np.testing.assert_array_equal(pillow[i], case.rgb)
        alone = tmp_path / "alone.ras"
        tsraster.write(alone, case.rgb, rle=i % 2 == 1)
        assert target.read_bytes() == alone.read_bytes()
        tsraster.to_png(alone, tmp_path / "alone.png")
        assert (tmp_path / f"w{i}.png").read_bytes() == (tmp_path / "alone.png").read_bytes()


# A call that blocks inside the library (opening a FIFO waits for the other
# end) while this thread must run Python to open that other end: with the
# GIL held across the call, the process would hang, and the timeout fail it.
GIL_SCRIPT = textwrap.dedent("""
    import errno, os, sys, threading
    import tsraster
    fifo, data, call = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
    calls = {
        "read": lambda: tsraster.read(fifo),
        "info": lambda: tsraster.info(fifo),
        "check": lambda: tsraster.check(fifo),
        "to_png": lambda: tsraster.to_png(fifo, fifo + ".png"),
    }
    def work():
        try:
            calls[call]()
        except OSError:
            pass  # a FIFO cannot be measured or seeked like a file: any outcome will do
    worker = threading.Thread(target=work)
    worker.start()
    opened = 0
    while worker.is_alive():
        try:
            end = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
            worker.join(0.01)
            continue
        opened += 1
        os.set_blocking(end, True)
        try:
            os.write(end, data)
        except BrokenPipeError:
            pass
        os.close(end)
    print(opened)
""")


def test_the_gil_is_released_while_the_library_works(case_files, tmp_path):
    fifo = tmp_path / "fifo.ras"
    os.mkfifo(fifo)
    source = case_files[ALL_CASES[0].name]
    for call in ("read", "info", "check", "to_png"):
        result = subprocess.run([sys.executable, "-c", GIL_SCRIPT, str(fifo), str(source), call],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        assert int(result.stdout) >= 1, call  # the library was inside open() while Python fed it
