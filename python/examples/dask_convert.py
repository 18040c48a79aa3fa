# SPDX-License-Identifier: MIT
"""Convert a folder of Sun Raster files to PNG on a Dask cluster.

    python dask_convert.py SOURCE_DIR OUT_DIR                   # a local cluster: 2 worker processes
    python dask_convert.py SOURCE_DIR OUT_DIR --workers 8
    python dask_convert.py SOURCE_DIR OUT_DIR --scheduler tcp://scheduler:8786

Every file is one task, tsraster.to_png run on a worker: the worker reads the
pixels through the host library and writes the PNG that `tsras convert --to
png -o OUT_DIR` writes, byte for byte, named as the tool names it (the
source's name without its extension, plus .png). A file that fails is
reported and the others go on.

On a real cluster, tsraster must be installed on every worker (the same
offline `pip install ./python`), and SOURCE_DIR and OUT_DIR must be paths
the workers see (a shared file system): only the paths travel, not pixels.
"""

import argparse
import sys
from pathlib import Path

import tsraster
from dask.distributed import Client, LocalCluster, wait

SUN_RASTER = tsraster.EXTENSIONS


def convert_folder(client, source_dir, out_dir, alpha=None):
    """Converts every Sun Raster file of `source_dir` into `out_dir` on the
    cluster of `client`. Returns (targets written, {source: error})."""
    sources = sorted(str(p) for p in Path(source_dir).iterdir() if p.suffix.lower() in SUN_RASTER)
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    targets = [str(out / (Path(s).stem + ".png")) for s in sources]
    futures = client.map(tsraster.to_png, sources, targets, alpha=alpha, pure=False)
    wait(futures)
    written = [t for t, f in zip(targets, futures) if f.status == "finished"]
    failed = {s: f.exception() for s, f in zip(sources, futures) if f.status == "error"}
    return written, failed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    parser.add_argument("--alpha", action="store_const", const=True,
                        help="32-bit files: keep the pad byte as alpha (default: unless it is one fill, 0 or 255)")
    parser.add_argument("--no-alpha", dest="alpha", action="store_const", const=False,
                        help="32-bit files: drop the pad byte")
    args = parser.parse_args(argv)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    with client:
        written, failed = convert_folder(client, args.source_dir, args.out_dir, alpha=args.alpha)
    for source, error in failed.items():
        print(f"dask_convert: {source}: {error}", file=sys.stderr)
    print(f"{len(written)} converted, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
