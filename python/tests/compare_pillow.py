# SPDX-License-Identifier: MIT
"""Prints, for every test file (cases.py), whether Pillow's own Sun Raster
reader and the tsraster plug-in give the source pixels. Not a test:

    python python/tests/compare_pillow.py
"""

import os
import sys
import tempfile

import numpy as np
from PIL import Image, SunImagePlugin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import tsraster  # noqa: E402,F401  (registers the plug-in)


def verdict(open_image, path, want):
    try:
        got = np.asarray(open_image(path).convert("RGB"))
    except Exception as error:  # noqa: BLE001  (any failure is the verdict)
        return f"fails: {type(error).__name__}: {error}"
    if got.shape != want.shape:
        return f"wrong: {got.shape[1]} x {got.shape[0]}"
    wrong = np.any(got != want, axis=2).mean()
    return "right" if wrong == 0 else f"wrong: {wrong:.0%} of pixels"


def main():
    print("| file | Pillow's own reader | tsraster plug-in |")
    print("|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "case.ras")
        for case in cases.all_cases():
            with open(path, "wb") as out:
                out.write(case.data)
            theirs = verdict(lambda p: SunImagePlugin.SunImageFile(p), path, case.rgb)
            ours = verdict(Image.open, path, case.rgb)
            print(f"| {case.name} | {theirs} | {ours} |")


if __name__ == "__main__":
    main()
