# SPDX-License-Identifier: MIT
"""Shared fixtures: the tsras tool to compare with, and the test files."""

import os
import pathlib
import subprocess

import pytest

import cases

PROJECT = pathlib.Path(__file__).resolve().parents[2]
ALL_CASES = cases.all_cases()


def _find_tsras():
    given = os.environ.get("TSRAS")
    candidates = [given] if given else [PROJECT / "build/python/cmake/bin/tsras", PROJECT / "build/release/bin/tsras"]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


@pytest.fixture(scope="session")
def tsras():
    """Runs the tsras tool: tsras(*args) -> CompletedProcess (text)."""
    tool = _find_tsras()
    if tool is None:
        pytest.skip("the tsras tool is not built (set TSRAS, or build build/release)")

    def run(*args, check=True):
        return subprocess.run([tool, *map(str, args)], capture_output=True, text=True, check=check)

    return run


@pytest.fixture(scope="session")
def case_files(tmp_path_factory):
    """Every case of cases.all_cases() written to a file: {name: path}."""
    folder = tmp_path_factory.mktemp("cases")
    paths = {}
    for i, case in enumerate(ALL_CASES):
        path = folder / f"case{i:02d}.ras"
        path.write_bytes(case.data)
        paths[case.name] = path
    return paths


def case_ids(items):
    return [item.name for item in items]
