# SPDX-License-Identifier: MIT
"""tsraster.to_png writes the bytes `tsras convert` writes."""

import _thread
import threading

import numpy as np
import pytest
from PIL import Image

import cases
import rasbuild as rb
import tsraster
from conftest import ALL_CASES, case_ids

TOOL_ONLY = cases.tool_only_cases()


@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_same_bytes_as_the_tool(case, case_files, tmp_path, tsras):
    source = case_files[case.name]
    tsraster.to_png(source, tmp_path / "ours.png")
    tsras("convert", source, tmp_path / "tool.png")
    assert (tmp_path / "ours.png").read_bytes() == (tmp_path / "tool.png").read_bytes()


@pytest.mark.parametrize("name, data", TOOL_ONLY, ids=[t[0] for t in TOOL_ONLY])
def test_same_bytes_for_files_of_the_modules_own_rules(name, data, tmp_path, tsras):
    (tmp_path / "odd.ras").write_bytes(data)
    tsraster.to_png(tmp_path / "odd.ras", tmp_path / "ours.png")
    tsras("convert", tmp_path / "odd.ras", tmp_path / "tool.png")
    assert (tmp_path / "ours.png").read_bytes() == (tmp_path / "tool.png").read_bytes()


OPTIONS = [
    ("alpha of a 32-bit file", next(c for c in ALL_CASES if c.alpha is not None), dict(alpha=True), ["--alpha"]),
    ("alpha of a 32-bit file dropped", next(c for c in ALL_CASES if c.alpha is not None), dict(alpha=False),
     ["--no-alpha"]),
    ("zlib level 0", ALL_CASES[-2], dict(compression=0), ["--compression", "0"]),
    ("zlib level 9", ALL_CASES[-2], dict(compression=9), ["--compression", "9"]),
]


@pytest.mark.parametrize("name, case, ours, tool", OPTIONS, ids=[o[0] for o in OPTIONS])
def test_options_as_the_tools(name, case, ours, tool, case_files, tmp_path, tsras):
    tsraster.to_png(case_files[case.name], tmp_path / "ours.png", **ours)
    tsras("convert", *tool, case_files[case.name], tmp_path / "tool.png")
    assert (tmp_path / "ours.png").read_bytes() == (tmp_path / "tool.png").read_bytes()


@pytest.mark.parametrize("name, pads, alpha", cases.PAD_CASES, ids=[c[0] for c in cases.PAD_CASES])
def test_the_pad_byte_is_alpha_unless_one_fill(name, pads, alpha, tmp_path):
    (tmp_path / "pads.ras").write_bytes(cases.pad_raster(pads))
    tsraster.to_png(tmp_path / "pads.ras", tmp_path / "out.png")
    with Image.open(tmp_path / "out.png") as png:
        assert png.mode == ("RGBA" if alpha else "RGB")
        if alpha:
            np.testing.assert_array_equal(np.asarray(png)[..., 3], np.asarray(pads, np.uint8).reshape(2, 3))


def test_a_failed_conversion_leaves_no_file_and_keeps_the_old_one(tmp_path):
    cut = tmp_path / "cut.ras"
    cut.write_bytes(rb.raster(8, [np.arange(10)] * 6, 10)[:60])
    with pytest.raises(tsraster.TruncatedError):
        tsraster.to_png(cut, tmp_path / "new.png")
    target = tmp_path / "old.png"
    target.write_bytes(b"old")
    with pytest.raises(tsraster.TruncatedError):
        tsraster.to_png(cut, target)
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.ras", "old.png"]
    with pytest.warns(tsraster.TruncatedWarning):
        tsraster.to_png(cut, target, allow_truncated=True)
    assert target.read_bytes().startswith(b"\x89PNG")


def test_ctrl_c_stops_a_conversion_and_leaves_no_file(tmp_path):
    # Noise compresses slowly: seconds at level 9 on one thread.
    source = tmp_path / "noise.ras"
    tsraster.write(source, np.random.default_rng(3).integers(0, 256, (4000, 4000, 3), dtype=np.uint8))
    target = tmp_path / "noise.png"
    ctrl_c = threading.Timer(0.1, _thread.interrupt_main)
    with pytest.raises(KeyboardInterrupt):
        ctrl_c.start()
        try:
            tsraster.to_png(source, target, compression=9, threads=1)
        finally:
            ctrl_c.join()  # an interrupt that comes after the conversion is raised here
    assert not target.exists()


def test_empty_images_are_refused(tmp_path):
    empty = tmp_path / "empty.ras"
    empty.write_bytes(rb.header(0, 3, 8, 0))
    with pytest.raises(tsraster.RefusedError, match="empty"):
        tsraster.to_png(empty, tmp_path / "e.png")
    assert not (tmp_path / "e.png").exists()


def test_threads_as_the_tools_for_an_image_of_many_bands(tmp_path, tsras):
    from PIL import Image

    rng = np.random.default_rng(5)
    rgb = rng.integers(0, 256, (400, 600, 3), dtype=np.uint8)
    rgb[:, ::3] = np.arange(600, dtype=np.uint8)[::3, None]  # some rows compress, some do not
    tsraster.write(tmp_path / "big.ras", rgb)
    runs = [("default", {}, []), ("three", dict(threads=3), ["--threads", "3"]),
            ("one", dict(threads=1), ["--threads", "1"])]
    ours = {}
    for name, kwargs, args in runs:
        tsraster.to_png(tmp_path / "big.ras", tmp_path / f"{name}.png", **kwargs)
        tsras("convert", *args, tmp_path / "big.ras", tmp_path / f"{name}-tool.png")
        ours[name] = (tmp_path / f"{name}.png").read_bytes()
        assert ours[name] == (tmp_path / f"{name}-tool.png").read_bytes(), name
        with Image.open(tmp_path / f"{name}.png") as im:
            assert np.array_equal(np.asarray(im.convert("RGB")), rgb), name
    assert ours["default"] == ours["three"] != ours["one"]
    with pytest.raises(ValueError):
        tsraster.to_png(tmp_path / "big.ras", tmp_path / "none.png", threads=0)
