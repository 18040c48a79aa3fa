# SPDX-License-Identifier: MIT
"""The Dask example converts a folder on worker processes into exactly the
files `tsras convert --to png -o DIR` makes; tsraster.dask's lazy stacks and
bags, in-process and on a LocalCluster."""

import importlib.util
import os
import pathlib
import shutil

import dask
import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

import tsraster
import tsraster.dask
from conftest import ALL_CASES, PROJECT
from damaged import DAMAGED


def _example():
    found = importlib.util.spec_from_file_location("dask_convert", PROJECT / "python/examples/dask_convert.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_dask_conversion_gives_the_tools_files(case_files, tmp_path, tsras):
    source = tmp_path / "in"
    source.mkdir()
    for path in case_files.values():
        shutil.copy(path, source)
    rng = np.random.default_rng(3)
    tsraster.write(source / "photo.ras", rng.integers(0, 256, (300, 401, 3), dtype=np.uint8), rle=True)
    tsraster.write(source / "logo.im8", rng.integers(0, 40, (120, 77), dtype=np.uint8),
                   palette=rng.integers(0, 256, (40, 3)))
    (source / "cut.ras").write_bytes(ALL_CASES[0].data[:40])
    (source / "notes.txt").write_text("not an image")

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        written, failed = _example().convert_folder(client, source, tmp_path / "dask")
        workers = set(client.run(os.getpid).values())
    assert len(workers) == 2 and os.getpid() not in workers
    assert list(failed) == [str(source / "cut.ras")]
    assert isinstance(failed[str(source / "cut.ras")], tsraster.TruncatedError)

    inputs = sorted(p for p in source.iterdir() if p.suffix != ".txt")
    (tmp_path / "tool").mkdir()
    tool = tsras("convert", "--to", "png", "-o", tmp_path / "tool", *inputs, check=False)
    assert tool.returncode == 1 and "cut.ras" in tool.stderr  # the cut file fails there too
    ours = {p.name: p.read_bytes() for p in (tmp_path / "dask").iterdir()}
    theirs = {p.name: p.read_bytes() for p in (tmp_path / "tool").iterdir()}
    assert sorted(ours) == sorted(theirs) == sorted(os.path.basename(t) for t in written)
    assert len(ours) == len(inputs) - 1
    for name in ours:
        assert ours[name] == theirs[name], name


def _photo_folder(folder):
    folder.mkdir()
    rng = np.random.default_rng(8)
    tsraster.write(folder / "photo.ras", rng.integers(0, 256, (300, 401, 3), dtype=np.uint8), rle=True)
    tsraster.write(folder / "grey.ras", rng.integers(0, 256, (64, 65), dtype=np.uint8))


def test_dask_conversion_takes_relative_paths_and_passes_threads(tmp_path, tsras, monkeypatch):
    _photo_folder(tmp_path / "in")
    for threads in (None, 1):
        (tmp_path / f"tool{threads}").mkdir()
        options = ["--threads", str(threads)] if threads else []
        tsras("convert", *options, "--to", "png", "-o", tmp_path / f"tool{threads}", *sorted((tmp_path / "in").iterdir()))
    banded, rows = (tmp_path / "toolNone" / "photo.png").read_bytes(), (tmp_path / "tool1" / "photo.png").read_bytes()
    assert banded != rows  # else the threads could not be told apart
    example = _example()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        # Two workers share this machine's cores.
        cores = len(os.sched_getaffinity(0))
        assert example.default_threads(client) == max(1, cores // 2)
        monkeypatch.chdir(tmp_path)  # the workers' working directory is another
        for threads, want in ((None, banded if cores > 3 else rows), (1, rows), (3, banded)):
            written, failed = example.convert_folder(client, "in", f"out{threads}", threads=threads)
            assert (len(written), failed) == (2, {})
            assert (tmp_path / f"out{threads}" / "photo.png").read_bytes() == want, threads


BARE_PYTHON = "/usr/bin/python3"  # Debian's, with Dask but without tsraster


def test_dask_conversion_names_a_worker_without_the_package(tmp_path):
    import subprocess
    import sys

    if subprocess.run([BARE_PYTHON, "-c", "import distributed"], capture_output=True).returncode != 0 or \
            subprocess.run([BARE_PYTHON, "-c", "import tsraster"], capture_output=True).returncode == 0:
        pytest.skip(f"needs {BARE_PYTHON} with Dask and without tsraster")
    _photo_folder(tmp_path / "in")
    with LocalCluster(n_workers=0, processes=True, dashboard_address=None) as cluster:
        worker = subprocess.Popen([BARE_PYTHON, "-m", "distributed.cli.dask_worker", cluster.scheduler_address,
                                   "--nthreads", "1", "--no-nanny", "--no-dashboard"], cwd=tmp_path,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            run = subprocess.run([sys.executable, str(PROJECT / "python/examples/dask_convert.py"), "in", "out",
                                  "--scheduler", cluster.scheduler_address, "--timeout", "30"], cwd=tmp_path,
                                 capture_output=True, text=True, timeout=120)
        finally:
            worker.terminate()
            worker.wait()
    assert run.returncode == 1
    assert "cannot import tsraster: ModuleNotFoundError: No module named 'tsraster'" in run.stderr, run.stderr
    assert run.stderr.startswith("dask_convert: tcp://"), run.stderr
    assert not (tmp_path / "out").exists()


# ---- tsraster.dask: lazy stacks and bags ------------------------------------------


def _stack_folder(folder, count=3, shape=(5, 7)):
    folder.mkdir()
    rng = np.random.default_rng(5)
    images = [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(count)]
    for i, image in enumerate(images):
        tsraster.write(folder / f"s{i}.ras", image, rle=i % 2 == 1)
    return np.stack(images)


def test_imread_is_a_lazy_stack_one_chunk_a_file(tmp_path, monkeypatch):
    want = _stack_folder(tmp_path / "scans")
    # A file cut short: its shape comes from the header, its failure at compute.
    cut = DAMAGED[0][1]
    (tmp_path / "scans" / "s3.ras").write_bytes(cut)
    monkeypatch.chdir(tmp_path)  # a relative pattern: the graph holds absolute paths
    stack = tsraster.dask.imread("scans/s[0-2].ras")
    assert (stack.shape, stack.dtype, stack.chunks) == ((3, 5, 7), np.uint8, ((1, 1, 1), (5,), (7,)))
    monkeypatch.chdir("/")
    with dask.config.set(scheduler="sync"):
        np.testing.assert_array_equal(stack.compute(), want)
        np.testing.assert_array_equal(stack[1].compute(), want[1])
    lazy = tsraster.dask.imread(tmp_path / "scans" / "s3.ras")
    assert lazy.shape == (1, 6, 9)
    with pytest.raises(tsraster.TruncatedError), dask.config.set(scheduler="sync"):
        lazy.compute()


def test_imread_gives_each_file_its_own_layout(case_files):
    """The layout from a header (and colormap) is the one read() gives."""
    for case in ALL_CASES:
        path = case_files[case.name]
        stack = tsraster.dask.imread(path)
        want = np.asarray(tsraster.read(path))
        assert (stack.shape[1:], stack.dtype) == (want.shape, want.dtype), case.name
        with dask.config.set(scheduler="sync"):
            np.testing.assert_array_equal(stack.compute()[0], want, err_msg=case.name)


def test_imread_refuses_files_of_another_shape_naming_one(tmp_path):
    _stack_folder(tmp_path / "scans")
    tsraster.write(tmp_path / "scans" / "wide.ras", np.zeros((5, 9), np.uint8))
    tsraster.write(tmp_path / "scans" / "bw.ras", np.zeros((5, 7), bool))
    with pytest.raises(ValueError, match=r"bw\.ras: 7 x 5 in mode 1, where .*s0\.ras is 7 x 5 in mode L"):
        tsraster.dask.imread([tmp_path / "scans" / n for n in ("s0.ras", "bw.ras")])
    with pytest.raises(ValueError, match=r"wide\.ras: 9 x 5 in mode L, .*tsraster\.dask\.bag"):
        tsraster.dask.imread(str(tmp_path / "scans" / "*.ras"), mode="L")
    with pytest.raises(FileNotFoundError, match="no file matches"):
        tsraster.dask.imread(str(tmp_path / "none" / "*.ras"))


def test_bag_reads_a_mixed_folder(tmp_path):
    want = _stack_folder(tmp_path / "mixed")
    tsraster.write(tmp_path / "mixed" / "t.ras", np.ones((3, 4, 3), np.uint8))
    items = tsraster.dask.bag(str(tmp_path / "mixed" / "*.ras")).compute(scheduler="sync")
    got = {pathlib.Path(path).name: pixels for path, pixels in items}
    assert sorted(got) == ["s0.ras", "s1.ras", "s2.ras", "t.ras"]
    np.testing.assert_array_equal(got["t.ras"], np.ones((3, 4, 3)))
    np.testing.assert_array_equal(np.stack([got[f"s{i}.ras"] for i in range(3)]), want)


def test_imread_and_bag_on_a_local_cluster(tmp_path):
    want = _stack_folder(tmp_path / "scans")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        stack = tsraster.dask.imread(str(tmp_path / "scans" / "*.ras"))
        np.testing.assert_array_equal(client.compute(stack).result(), want)
        np.testing.assert_array_equal(client.compute(stack.max(axis=0)).result(), want.max(axis=0))
        items = client.compute(tsraster.dask.bag(str(tmp_path / "scans" / "*.ras"))).result()
    np.testing.assert_array_equal(np.stack([pixels for _, pixels in items]), want)
