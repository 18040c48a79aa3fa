# SPDX-License-Identifier: MIT
"""python -m tsraster and the tsraster command: the tool's info, check and
convert, with its output, messages and exit statuses."""

import pathlib
import subprocess
import sys

import pytest

import tsraster

from conftest import ALL_CASES
from damaged import DAMAGED

DAMAGED_FILES = {name: data for name, data, *_ in DAMAGED}

# (name, arguments; files named in them are made in the working directory)
RUNS = [
    ("info of a sound file", ["info", "sound.ras"]),
    ("info --json of several, one missing", ["info", "--json", "sound.ras", "cut.ras", "missing.ras"]),
    ("info of a file that is not Sun Raster", ["info", "not.ras"]),
    ("check of a sound and a cut file", ["check", "sound.ras", "cut.ras"]),
    ("check without a file: usage", ["check"]),
    ("convert to PNG", ["convert", "sound.ras", "out.png"]),
    ("convert -o DIR --to pgm", ["convert", "--to", "pgm", "-o", "dir", "sound.ras"]),
    ("convert of a cut file", ["convert", "cut.ras", "cut.png"]),
    ("an unknown option", ["convert", "--frobnicate", "sound.ras", "x.png"]),
    ("an unknown command", ["frob"]),
    ("a command's help", ["check", "--help"]),
    ("help", ["--help"]),
]


def _folder(root):
    root.mkdir()
    (root / "sound.ras").write_bytes(ALL_CASES[0].data)
    (root / "cut.ras").write_bytes(DAMAGED_FILES["rows missing"])
    (root / "not.ras").write_bytes(DAMAGED_FILES["not Sun Raster"])
    (root / "dir").mkdir()
    return root


def _outcome(command, args, folder):
    run = subprocess.run([*command, *args], cwd=folder, capture_output=True)
    files = {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}
    return run.returncode, run.stdout, run.stderr, files


CONSOLE_SCRIPT = pathlib.Path(sys.executable).parent / "tsraster"


@pytest.mark.parametrize("args", [r[1] for r in RUNS], ids=[r[0] for r in RUNS])
@pytest.mark.parametrize("how", ["python -m tsraster", "tsraster"])
def test_the_package_runs_the_tools_commands(how, args, tmp_path, tsras):
    tool = tsras("--version").args[0]
    command = [sys.executable, "-m", "tsraster"] if how == "python -m tsraster" else [str(CONSOLE_SCRIPT)]
    if how == "tsraster" and not CONSOLE_SCRIPT.exists():
        pytest.skip("the console script is not installed beside this Python")
    want = _outcome([tool], args, _folder(tmp_path / "tool"))
    have = _outcome(command, args, _folder(tmp_path / "package"))
    for part, a, b in zip(("exit status", "stdout", "stderr", "files"), have, want):
        assert a == b, f"{part}: have {a!r}, want {b!r}"


def test_the_version_is_the_tools_with_the_bundled_module(tsras):
    tool = tsras("--version").stdout.splitlines()
    package = subprocess.run([sys.executable, "-m", "tsraster", "--version"], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    assert package[0] == tool[0]
    assert package[1].startswith(f"module: {pathlib.Path(tsraster.__file__).parent / '.libs' / 'libtsraster.so'} ")
