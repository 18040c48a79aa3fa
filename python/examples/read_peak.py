# SPDX-License-Identifier: MIT
"""The peak memory of reading a black-and-white Sun Raster file into a numpy
array, with tsraster.read (its default layout, and RGB) and with Pillow's
own reader and the tsraster plug-in, in one run. Each reader runs in a fresh
process; the figure is how far its peak resident size (VmHWM, Linux) rose
above its size before the read.

    python read_peak.py [SIZE]     # SIZE x SIZE pixels, default 8192
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

import tsraster

READERS = {
    "tsraster.read(path)": ("import tsraster", "tsraster.read(path)"),
    "tsraster.read(path, 'RGB')": ("import tsraster", "tsraster.read(path, 'RGB')"),
    "Pillow's reader, np.asarray": ("from PIL import SunImagePlugin",
                                    "np.asarray(SunImagePlugin.SunImageFile(path))"),
    "plug-in, np.asarray(Image.open)": ("import tsraster\nfrom PIL import Image", "np.asarray(Image.open(path))"),
}

CHILD = """
import sys
import numpy as np
{imports}

def kib(key):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key))

path = sys.argv[1]
before = kib("VmRSS:")
pixels = {call}
print(kib("VmHWM:") - before, pixels.dtype, "x".join(map(str, pixels.shape)))
"""


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 8192
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bw.ras")
        tsraster.write(path, np.random.default_rng(1).integers(0, 2, (size, size), dtype=np.uint8).astype(bool))
        print(f"{size} x {size} 1-bit, {os.path.getsize(path)} bytes; the bool image is {size * size >> 20} MiB")
        for name, (imports, call) in READERS.items():
            child = CHILD.format(imports=imports, call=call)
            out = subprocess.run([sys.executable, "-c", child, path], capture_output=True, text=True, check=True)
            grown, dtype, shape = out.stdout.split()
            print(f"  {name:34s} peak +{int(grown) / 1024:4.0f} MiB   {dtype} {shape}")


if __name__ == "__main__":
    main()
