# SPDX-License-Identifier: MIT
"""The package as installed: its version, type information and public
names; the wheel built offline, alone in a second venv; and the bundled
libraries kept out of the package's modules."""

import importlib.metadata
import inspect
import os
import pathlib
import pkgutil
import pydoc
import subprocess
import zipfile

import pytest

import tsraster
from tsraster import _tsraster

PACKAGE = pathlib.Path(tsraster.__file__).parent
SUBMODULES = {"pillow", "dask"}


def test_version_is_the_projects(tsras):
    assert tsraster.__version__ == importlib.metadata.version("tsraster")
    assert tsras("--version").stdout.splitlines()[0] == f"tsras {tsraster.__version__}"


def test_namespace_holds_only_the_public_names():
    public = {name for name in dir(tsraster) if not name.startswith("_")} - SUBMODULES
    assert public == set(tsraster.__all__), f"not in __all__: {sorted(public - set(tsraster.__all__))}"


def test_public_functions_are_annotated():
    for name in tsraster.__all__:
        function = getattr(tsraster, name)
        if not inspect.isfunction(function):
            continue
        signature = inspect.signature(function)
        missing = [p.name for p in signature.parameters.values() if p.annotation is inspect.Parameter.empty]
        assert not missing, f"{name}: parameters without a type: {missing}"
        assert signature.return_annotation is not inspect.Signature.empty, f"{name}: no return type"


def test_the_extension_has_a_stub_naming_all_it_holds():
    assert (PACKAGE / "py.typed").is_file()
    stub = (PACKAGE / "_tsraster.pyi").read_text()
    declared = {line.split("(")[0].split(":")[0].removeprefix("def ").strip()
                for line in stub.splitlines() if line and not line.startswith((" ", "#", "from", "import"))}
    held = {name for name in dir(_tsraster) if not name.startswith("__")}
    assert held == declared, f"only in the extension: {held - declared}; only in the stub: {declared - held}"


def test_bundled_libraries_are_no_modules_of_the_package():
    modules = {m.name for m in pkgutil.iter_modules(tsraster.__path__)}
    assert not {m for m in modules if m.startswith("lib")}, modules
    contents = pydoc.render_doc(tsraster, renderer=pydoc.plaintext).split("PACKAGE CONTENTS")[1].split("\n\n")[0]
    assert "libts" not in contents, contents
    # The module is the bundled one, found through the extension's run path.
    assert pathlib.Path(_tsraster.module_path()).parent == PACKAGE / ".libs"


def _wheel():
    wheel = os.environ.get("TSRASTER_WHEEL")
    if not wheel:
        pytest.skip("no wheel built (the python stage builds one: scripts/stage-python.sh)")
    return wheel


def test_the_wheel_carries_its_license_readme_and_libraries():
    with zipfile.ZipFile(_wheel()) as wheel:
        names = wheel.namelist()
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        metadata = wheel.read(f"{info}/METADATA").decode()
    assert f"{info}/LICENSE" in names
    assert "License: MIT" in metadata and "Classifier: License :: OSI Approved :: MIT License" in metadata
    assert "Description-Content-Type: text/markdown" in metadata
    assert "tsraster.dask.imread" in metadata  # the package's README as the long description
    for library in ("libtsrashost.so.3", "libtsraster.so", "libtskernel.so"):
        assert f"tsraster/.libs/{library}" in names
    assert not [n for n in names if n.startswith("tsraster/lib")], names
    assert "tsraster/py.typed" in names and "tsraster/_tsraster.pyi" in names


WHEEL_CHECK = r"""
import sys, numpy as np, tsraster
print(tsraster.__file__)
tsraster.write("a.ras", np.arange(12, dtype=np.uint8).reshape(3, 4))
assert (tsraster.read("a.ras") == np.arange(12).reshape(3, 4)).all()
print(tsraster.check("a.ras"))
"""


def test_the_wheel_alone_in_a_fresh_venv_imports_from_another_directory(tmp_path):
    _wheel()
    python = os.environ["TSRASTER_WHEEL_PYTHON"]
    out = subprocess.run([python, "-c", WHEEL_CHECK], cwd=tmp_path, capture_output=True, text=True,
                         env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert out.returncode == 0, out.stderr
    where, problems = out.stdout.splitlines()
    venv = pathlib.Path(python).parent.parent
    assert pathlib.Path(where).is_relative_to(venv), where
    assert problems == "[]"
