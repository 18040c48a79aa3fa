# SPDX-License-Identifier: MIT
"""Times reading a 24-bit Sun Raster file into a numpy array with
tsraster.read and with Pillow's own reader, in one run; and, for the two
Pillow readers (Pillow's and the tsraster plug-in), Image.load() alone, as
np.asarray() of a Pillow image adds a copy out of Pillow's own storage.

    python read_timing.py [SIZE]     # SIZE x SIZE pixels, default 4096
"""

import os
import sys
import tempfile
import time

import numpy as np
from PIL import Image, SunImagePlugin

import tsraster


def best_of(runs, read):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        pixels = read()
        times.append(time.perf_counter() - start)
    return min(times), pixels


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    rng = np.random.default_rng(1)
    # Smooth gradients with noise: a photograph's mix of runs and detail.
    y, x = np.mgrid[0:size, 0:size]
    image = np.stack([x * 255 // size, y * 255 // size, (x + y) * 255 // (2 * size)], axis=2)
    image = (image + rng.integers(0, 8, image.shape)).clip(0, 255).astype(np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.ras")
        tsraster.write(path, image)
        megabytes = os.path.getsize(path) / 1e6
        print(f"{size} x {size} 24-bit, {megabytes:.1f} MB, best of 5:")
        readers = [
            ("tsraster.read(path)", lambda: tsraster.read(path)),
            ("np.asarray(SunImageFile(path)), Pillow's own reader",
             lambda: np.asarray(SunImagePlugin.SunImageFile(path))),
            ("np.asarray(Image.open(path)), tsraster plug-in", lambda: np.asarray(Image.open(path))),
            ("SunImageFile(path).load(), Pillow's own reader", lambda: pillow_load(SunImagePlugin.SunImageFile)),
            ("Image.open(path).load(), tsraster plug-in", lambda: pillow_load(Image.open)),
        ]

        def pillow_load(opener):
            opened = opener(path)
            opened.load()
            return opened

        for name, read in readers:
            seconds, pixels = best_of(5, read)
            assert np.array_equal(np.asarray(pixels), image), name
            print(f"  {name:55s} {seconds * 1000:7.1f} ms  {megabytes / seconds:7.0f} MB/s")


if __name__ == "__main__":
    main()
