# SPDX-License-Identifier: MIT
"""Python-side timings: tsraster.read against np.fromfile, and the Pillow
plug-in against Pillow's own Sun Raster reader and against tsraster.write.

    python3 bench/python_bench.py DIR [--rounds N] [--python OTHER]... [--markdown OUT]

DIR holds the inputs (made with build/release/bin/e2e_inputs):
ras24.ras (plain 24-bit) and rle8.ras (byte-run grey, e.g. pnmtorast
-rle). Each interpreter (this one, then every --python, each with its own
tsraster installed) runs as a worker; every round runs each case once in
every worker, in shuffled order, and the figures are medians over rounds:
the time, and the ratio to the case's baseline in the same worker and
round. With --python, the ratio of each case in that interpreter to this
one's follows, so a build before a change and one after it are measured
side by side.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

# case: (baseline case or None, what it does)
CASES = {
    "fromfile ras24": None,
    "read ras24": "fromfile ras24",
    "pillow-own load ras24": None,
    "plugin load ras24": "pillow-own load ras24",
    "pillow-own load rle8": None,
    "plugin load rle8": "pillow-own load rle8",
    "write ras24": None,
    "plugin save ras24": "write ras24",
}

# case: most time, as a multiple of its baseline's
TARGETS = {
    "read ras24": 2.0,
    "plugin load ras24": 1.0,
    "plugin load rle8": 1.0,
    "plugin save ras24": 1.3,
}

# What each case runs, as the table shows it.
COMMANDS = {
    "fromfile ras24": "np.fromfile(path, np.uint8, offset=32).reshape(h, w, 3)",
    "read ras24": "tsraster.read(path)",
    "pillow-own load ras24": "SunImagePlugin.SunImageFile(path).load()",
    "plugin load ras24": "Image.open(path).load() (the tsraster plug-in)",
    "pillow-own load rle8": "SunImagePlugin.SunImageFile(path).load()",
    "plugin load rle8": "Image.open(path).load() (the tsraster plug-in)",
    "write ras24": "tsraster.write(out, pixels)",
    "plugin save ras24": 'image.save(out, "SUN") (the tsraster plug-in)',
}


def worker(directory):
    """Runs cases named on stdin, one a line; prints each one's seconds."""
    import numpy as np
    from PIL import Image, SunImagePlugin
    import tsraster

    ras24 = os.path.join(directory, "ras24.ras")
    rle8 = os.path.join(directory, "rle8.ras")
    out = os.path.join(directory, "out-%d.ras" % os.getpid())
    width, height = tsraster.info(ras24).width, tsraster.info(ras24).height
    pixels = tsraster.read(ras24)
    image = Image.fromarray(pixels)

    def own(path):
        with SunImagePlugin.SunImageFile(path) as im:
            im.load()

    def plugin(path):
        with Image.open(path) as im:
            im.load()

    run = {
        "fromfile ras24": lambda: np.fromfile(ras24, np.uint8, offset=32).reshape(height, width, 3),
        "read ras24": lambda: tsraster.read(ras24),
        "pillow-own load ras24": lambda: own(ras24),
        "plugin load ras24": lambda: plugin(ras24),
        "pillow-own load rle8": lambda: own(rle8),
        "plugin load rle8": lambda: plugin(rle8),
        "write ras24": lambda: tsraster.write(out, pixels),
        "plugin save ras24": lambda: image.save(out, "SUN"),
    }
    for line in sys.stdin:
        name = line.strip()
        started = time.perf_counter()
        run[name]()
        print(time.perf_counter() - started, flush=True)
    os.unlink(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--python", action="append", default=[])
    parser.add_argument("--markdown", help="write the first interpreter's table with its targets here")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.directory)
        return
    pythons = [sys.executable] + args.python
    workers = [subprocess.Popen([python, os.path.abspath(__file__), "--worker", args.directory], text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE) for python in pythons]
    times = {(w, case): [] for w in range(len(workers)) for case in CASES}
    jobs = [(w, case) for w in range(len(workers)) for case in CASES]
    for _ in range(args.rounds + 1):  # the first round warms up and is dropped
        random.shuffle(jobs)
        for w, case in jobs:
            workers[w].stdin.write(case + "\n")
            workers[w].stdin.flush()
            times[w, case].append(float(workers[w].stdout.readline()))
    for worker_process in workers:
        worker_process.stdin.close()
        worker_process.wait()
    for w, python in enumerate(pythons):
        print(f"== {python}")
        for case, baseline in CASES.items():
            kept = times[w, case][1:]
            line = f"  {case:24s} {statistics.median(kept) * 1000:8.1f} ms"
            if baseline:
                ratios = [a / b for a, b in zip(kept, times[w, baseline][1:])]
                line += f"   {statistics.median(ratios):5.2f} x {baseline}"
            if w:
                ratios = [a / b for a, b in zip(kept, times[0, case][1:])]
                line += f"   {statistics.median(ratios):5.2f} x the first"
            print(line)
    if args.markdown:
        write_markdown(args.markdown, times, args.rounds)


def write_markdown(path, times, rounds):
    """The first interpreter's cases against their baselines and targets."""
    lines = [
        f"Medians of {rounds} shuffled rounds in one process (a first round dropped); ratio: the median of the",
        "per-round ratios of case to baseline.",
        "",
        "| case | command | baseline | case time | baseline time | ratio | target | met |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for case, baseline in CASES.items():
        if not baseline:
            continue
        kept, base = times[0, case][1:], times[0, baseline][1:]
        ratio = statistics.median(a / b for a, b in zip(kept, base))
        target = TARGETS.get(case)
        met = "-" if target is None else ("yes" if ratio <= target else "**no**")
        lines.append(
            f"| {case} | `{COMMANDS[case]}` | {baseline}: `{COMMANDS[baseline]}` | {statistics.median(kept) * 1000:.1f} ms "
            f"| {statistics.median(base) * 1000:.1f} ms | {ratio:.2f} | "
            f"{'-' if target is None else f'<= {target}'} | {met} |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
