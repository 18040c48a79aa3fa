# SPDX-License-Identifier: MIT
"""The Dask example converts a folder on worker processes into exactly the
files `tsras convert --to png -o DIR` makes."""

import importlib.util
import os
import shutil

import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

import tsraster
from conftest import ALL_CASES, PROJECT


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
