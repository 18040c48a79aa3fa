# SPDX-License-Identifier: MIT
"""Convert a folder of Sun Raster files to PNG on a Dask cluster.

    python dask_convert.py SOURCE_DIR OUT_DIR                   # a local cluster: 2 worker processes
    python dask_convert.py SOURCE_DIR OUT_DIR --workers 8
    python dask_convert.py SOURCE_DIR OUT_DIR --scheduler tcp://scheduler:8786

Every file is one task, tsraster.to_png run on a worker: the worker reads the
pixels through the host library and writes the PNG that `tsras convert --to
png -o OUT_DIR` writes, named as the tool names it (the source's name
without its extension, plus .png). A file that fails is reported and the
others go on.

Before any task, every worker is asked to import tsraster (with a timeout):
a worker that cannot, or has another version than this client, is named
with what it lacks, and nothing is converted. The folders are made absolute
before they are sent, so workers need not share this process's working
directory; on a real cluster they must be paths the workers see (a shared
file system): only the paths travel, not pixels.

PNG compression threads a task (--threads, passed to to_png): by default,
where several tasks run at once on one machine (workers sharing it, or a
worker of several threads), its cores shared among them, at least one each,
as `tsras convert -j N` shares them, so tasks do not compete for the cores;
otherwise one a core. With one thread a task (--threads 1, or as many tasks
at once as cores) the files are those of `tsras convert --threads 1`.
"""

import argparse
import concurrent.futures
import os
import sys
from collections import Counter
from pathlib import Path

import tsraster
from dask.distributed import Client, LocalCluster, wait

SUN_RASTER = tsraster.EXTENSIONS
# Run on each worker by eval (a builtin, so any worker can unpickle it):
# the package's version, or the ImportError that says what is missing.
WORKER_CHECK = "__import__('tsraster').__version__"


def worker_problems(client, timeout=30):
    """What keeps the workers of `client` from converting, one line each:
    no worker within `timeout` seconds, a worker that cannot import tsraster
    or has another version than this process, or workers that do not answer."""
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (TimeoutError, OSError):
        return [f"no worker joined the scheduler within {timeout} s"]
    pool = concurrent.futures.ThreadPoolExecutor(1)
    asked = pool.submit(client.run, eval, WORKER_CHECK, on_error="return")
    try:
        answers = asked.result(timeout)
    except concurrent.futures.TimeoutError:
        return [f"the workers did not answer within {timeout} s"]
    finally:
        pool.shutdown(wait=False)
    problems = []
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            problems.append(f"{worker}: cannot import tsraster: {type(answer).__name__}: {answer}")
        elif answer != tsraster.__version__:
            problems.append(f"{worker}: has tsraster {answer}, this client {tsraster.__version__}")
    return problems


def default_threads(client):
    """PNG threads a task: None (one a core) where no machine runs more than
    one task at once; else each machine's cores shared among the tasks it
    runs at once, at least one each, as `tsras convert` shares the cores
    among the files it converts at once (the smallest share of any machine,
    since every task gets the same)."""
    # The CPUs each worker may use (its affinity), as the tool counts them.
    cores = {address: len(cpus) for address, cpus in client.run(os.sched_getaffinity, 0).items()}
    at_once, host_cores = Counter(), {}
    for address, worker in client.scheduler_info()["workers"].items():
        at_once[worker["host"]] += worker["nthreads"]
        host_cores[worker["host"]] = cores.get(address) or 1
    if all(count <= 1 for count in at_once.values()):
        return None
    return max(1, min(host_cores[host] // count for host, count in at_once.items()))


def convert_folder(client, source_dir, out_dir, alpha=None, threads=None):
    """Converts every Sun Raster file of `source_dir` into `out_dir` on the
    cluster of `client`, `threads` compressing each PNG (None: as
    default_threads says). Returns (targets written, {source: error})."""
    source_dir, out = Path(source_dir).resolve(), Path(out_dir).resolve()
    sources = sorted(str(p) for p in source_dir.iterdir() if p.suffix.lower() in SUN_RASTER)
    out.mkdir(parents=True, exist_ok=True)
    targets = [str(out / (Path(s).stem + ".png")) for s in sources]
    if threads is None:
        threads = default_threads(client)
    futures = client.map(tsraster.to_png, sources, targets, alpha=alpha, threads=threads, pure=False)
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
    parser.add_argument("--threads", type=int, help="threads compressing each PNG (default: see above)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds to wait for workers (default 30)")
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be 1 or more")
    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout=args.timeout)
        except (OSError, TimeoutError) as error:
            print(f"dask_convert: {args.scheduler}: {error}", file=sys.stderr)
            return 1
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    with client:
        problems = worker_problems(client, args.timeout)
        if problems:
            for problem in problems:
                print(f"dask_convert: {problem}", file=sys.stderr)
            return 1
        written, failed = convert_folder(client, args.source_dir, args.out_dir, alpha=args.alpha,
                                         threads=args.threads)
    for source, error in failed.items():
        print(f"dask_convert: {source}: {error}", file=sys.stderr)
    print(f"{len(written)} converted, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
