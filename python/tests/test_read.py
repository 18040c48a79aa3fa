# SPDX-License-Identifier: MIT
"""tsraster.read, info and check against the files' source pixels and the tool."""

import concurrent.futures
import errno
import io
import json
import os
import pickle
import warnings

import numpy as np
import pytest

import cases
import tsraster
import rasbuild
from conftest import ALL_CASES, case_ids
from damaged import DAMAGED, LONG_MAP, WIDE


def luma(rgb):
    """Grey as Pillow's convert("L") computes it."""
    r, g, b = (rgb[..., i].astype(np.uint32) for i in range(3))
    return ((19595 * r + 38470 * g + 7471 * b + 32768) >> 16).astype(np.uint8)


@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_every_format_gives_the_source_pixels(case, case_files):
    path = case_files[case.name]
    rgb = tsraster.read(path, "RGB")
    assert rgb.dtype == np.uint8 and rgb.shape == case.rgb.shape
    np.testing.assert_array_equal(rgb, case.rgb)

    opaque = np.full(case.rgb.shape[:2] + (1,), 255, np.uint8)
    # The 32-bit cases' pad bytes vary: alpha, unless the call drops it.
    alpha = opaque if case.alpha is None else case.alpha[..., None]
    np.testing.assert_array_equal(tsraster.read(path, "RGBA"), np.concatenate([case.rgb, alpha], axis=2))
    np.testing.assert_array_equal(tsraster.read(path, "L"), luma(case.rgb))
    np.testing.assert_array_equal(tsraster.read(path, "LA"), np.stack([luma(case.rgb), alpha[..., 0]], axis=2))
    np.testing.assert_array_equal(tsraster.read(path, "RGBA", alpha=False), np.concatenate([case.rgb, opaque], axis=2))

    if case.depth > 8:
        with pytest.raises(tsraster.Error):
            tsraster.read(path, "P")
        return
    pixels, palette = tsraster.read(path, "P")
    assert pixels.shape == case.rgb.shape[:2] and palette.shape[1] == 3
    black = np.zeros((256 - len(palette), 3), np.uint8)  # indices past the palette
    np.testing.assert_array_equal(np.concatenate([palette, black])[pixels], case.rgb)


@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "byte-run"])
@pytest.mark.parametrize("name, pads, alpha", cases.PAD_CASES, ids=[c[0] for c in cases.PAD_CASES])
def test_the_pad_byte_is_alpha_unless_one_fill(name, pads, alpha, encoded, tmp_path):
    path = tmp_path / "pads.ras"
    path.write_bytes(cases.pad_raster(pads, encoded))
    pads = np.asarray(pads, np.uint8).reshape(2, 3)
    opaque = np.full((2, 3), 255, np.uint8)
    for choice, kept in ((None, alpha), (True, True), (False, False)):
        rgba = tsraster.read(path, "RGBA", alpha=choice)
        np.testing.assert_array_equal(rgba[..., :3], cases.PAD_COLOURS)
        np.testing.assert_array_equal(rgba[..., 3], pads if kept else opaque, err_msg=f"alpha={choice}")
        np.testing.assert_array_equal(tsraster.read(path, "LA", alpha=choice)[..., 1], pads if kept else opaque)
        np.testing.assert_array_equal(tsraster.read(path, "RGB", alpha=choice), cases.PAD_COLOURS)


def test_the_alpha_choice_is_each_calls_own(tmp_path):
    fill, varying = tmp_path / "fill.ras", tmp_path / "varying.ras"
    fill.write_bytes(cases.pad_raster([0] * 6))
    varying.write_bytes(cases.pad_raster(cases.PAD_CASES[-1][1]))
    want_varying = np.asarray(cases.PAD_CASES[-1][1], np.uint8).reshape(2, 3)
    calls = [(fill, True, np.zeros((2, 3), np.uint8)), (fill, None, np.full((2, 3), 255, np.uint8)),
             (varying, False, np.full((2, 3), 255, np.uint8)), (varying, None, want_varying)]
    for path, choice, want in calls:  # one after the other: nothing stays behind
        np.testing.assert_array_equal(tsraster.read(path, "RGBA", alpha=choice)[..., 3], want)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:  # and at once
        got = list(pool.map(lambda call: tsraster.read(call[0], "RGBA", alpha=call[1])[..., 3], calls * 50))
    for have, (_, _, want) in zip(got, calls * 50):
        np.testing.assert_array_equal(have, want)


def test_file_objects_read_as_their_files(case_files):
    case = ALL_CASES[0]
    path = case_files[case.name]
    want = tsraster.read(path)
    np.testing.assert_array_equal(tsraster.read(io.BytesIO(case.data)), want)
    with open(path, "rb") as handle:
        np.testing.assert_array_equal(tsraster.read(handle), want)
    # From the current position, like any reader of a stream.
    stream = io.BytesIO(b"prefix" + case.data)
    stream.seek(6)
    np.testing.assert_array_equal(tsraster.read(stream), want)
    np.testing.assert_array_equal(tsraster.read(str(path).encode()), want)


def test_a_regular_files_object_is_read_from_its_position_to_its_end(tmp_path):
    case = ALL_CASES[0]
    path = tmp_path / "prefixed"
    path.write_bytes(b"prefix" + case.data + b"tail")
    with open(path, "rb") as handle:
        assert handle.read(6) == b"prefix"  # the buffered object has read ahead
        np.testing.assert_array_equal(tsraster.read(handle), tsraster.read(case.data))
        assert handle.read() == b""
    # A damaged one is named by its name, as a path is.
    path.write_bytes(case.data[:40])
    with open(path, "rb") as handle, pytest.raises(tsraster.TruncatedError) as raised:
        tsraster.read(handle)
    assert str(raised.value).startswith(f"'{path}': ")


def test_unknown_mode_is_a_value_error(case_files):
    with pytest.raises(ValueError, match="unknown mode 'CMYK'"):
        tsraster.read(case_files[ALL_CASES[0].name], "CMYK")


@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_default_layout_is_the_files_own(case, case_files):
    """read(path) is what np.asarray(Image.open(path)) gives: H x W bool for
    black and white, H x W uint8 grey, indices with their palette for other
    colormaps, H x W x 3 for colour; and it shows the source's pixels."""
    from PIL import Image

    path = case_files[case.name]
    got = tsraster.read(path)
    with Image.open(path) as image:
        pillow = np.asarray(image)
    have = np.asarray(got)
    assert (have.dtype, have.shape) == (pillow.dtype, pillow.shape)
    np.testing.assert_array_equal(have, pillow)
    if isinstance(got, tsraster.PaletteImage):
        black = np.zeros((256 - len(got.palette), 3), np.uint8)
        shown = np.concatenate([got.palette, black])[got.pixels]
    elif got.dtype == np.bool_:
        shown = np.repeat(np.where(got, 255, 0)[..., None], 3, axis=2)
    else:
        # A 32-bit file whose pad bytes hold alpha reads as RGBA.
        shown = got[..., :3] if got.ndim == 3 else np.repeat(got[..., None], 3, axis=2)
    np.testing.assert_array_equal(shown, case.rgb)
    if case.depth == 1 and "no colormap" in case.name:
        assert got.dtype == np.bool_


def test_mode_1_is_grey_at_128_or_above(case_files):
    for case in ALL_CASES:
        path = case_files[case.name]
        got = tsraster.read(path, "1")
        assert got.dtype == np.bool_, case.name
        np.testing.assert_array_equal(got, tsraster.read(path, "L") >= 128, err_msg=case.name)


def test_format_keyword_still_works_with_a_deprecation_warning(case_files):
    path = case_files[ALL_CASES[-1].name]
    with pytest.warns(DeprecationWarning, match="mode="):
        got = tsraster.read(path, format="RGB")
    np.testing.assert_array_equal(got, tsraster.read(path, "RGB"))
    with pytest.raises(TypeError, match="not both"):
        tsraster.read(path, "RGB", format="RGB")


# The peak resident size of a fresh process (VmHWM: unlike ru_maxrss, not
# inherited across exec) past its size before the read, in bytes.
BLACK_AND_WHITE_PEAK = r"""
import sys
import numpy as np
import tsraster

def kib(key):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key))

before = kib("VmRSS:")
image = tsraster.read(sys.argv[1])
assert image.dtype == np.bool_ and image.shape == (4096, 4096), (image.dtype, image.shape)
print((kib("VmHWM:") - before) * 1024)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="measures through /proc/self/status")
def test_black_and_white_read_takes_about_the_images_size(tmp_path):
    """A 1-bit file's default read is H x W bool, made from the packed rows:
    the peak is about one byte a pixel, not an RGB image's three."""
    import subprocess
    import sys

    path = tmp_path / "bw.ras"
    rng = np.random.default_rng(1)
    tsraster.write(path, rng.integers(0, 2, (4096, 4096), dtype=np.uint8).astype(bool))
    out = subprocess.run([sys.executable, "-c", BLACK_AND_WHITE_PEAK, str(path)], capture_output=True, text=True,
                         check=True)
    pixels = 4096 * 4096
    assert int(out.stdout) < 1.5 * pixels, f"peak grew by {int(out.stdout)} bytes for {pixels} pixels"


@pytest.mark.parametrize("as_str", [False, True], ids=["bytes", "surrogate-escaped str"])
def test_names_that_are_not_utf_8(as_str, tmp_path):
    from PIL import Image
    folder = os.fsencode(tmp_path)
    name = folder + b"/caf\xe9.ras"
    if as_str:
        name = os.fsdecode(name)
    grey = np.arange(12, dtype=np.uint8).reshape(3, 4)
    tsraster.write(name, grey)
    np.testing.assert_array_equal(tsraster.read(name, "L"), grey)
    assert tsraster.info(name).width == 4 and tsraster.check(name) == []
    tsraster.to_png(name, folder + b"/caf\xe9.png")
    with Image.open(name) as image:
        np.testing.assert_array_equal(np.asarray(image), grey)
    missing = os.fsdecode(folder + b"/gon\xe9.ras")
    with pytest.raises(FileNotFoundError) as raised:
        tsraster.read(missing if as_str else os.fsencode(missing))
    assert raised.value.filename == missing and missing in str(raised.value)


def _calls_on(path, tmp_path):
    return {
        "read": lambda: tsraster.read(path),
        "info": lambda: tsraster.info(path),
        "check": lambda: tsraster.check(path),
        "to_png source": lambda: tsraster.to_png(path, tmp_path / "out.png"),
        "write": lambda: tsraster.write(path, np.zeros((2, 2), np.uint8)),
        "to_png target": lambda: tsraster.to_png(_a_file(tmp_path), path),
    }


def _a_file(tmp_path):
    path = tmp_path / "a.ras"
    path.write_bytes(ALL_CASES[0].data)
    return path


# (what is wrong, the path under tmp_path, errno, the OSError subclass, the calls that meet it)
OS_FAILURES = [
    ("missing file", "missing.ras", errno.ENOENT, FileNotFoundError, ["read", "info", "check", "to_png source"]),
    ("missing folder", "no/such.ras", errno.ENOENT, FileNotFoundError, list(_calls_on(None, None))),
    ("a folder", "folder", errno.EISDIR, IsADirectoryError, list(_calls_on(None, None))),
    ("a file as a folder", "a.ras/b.ras", errno.ENOTDIR, NotADirectoryError, list(_calls_on(None, None))),
]


@pytest.mark.parametrize("name, where, number, os_class, calls", OS_FAILURES, ids=[f[0] for f in OS_FAILURES])
def test_failures_of_the_system_are_its_oserror_subclasses(name, where, number, os_class, calls, tmp_path):
    (tmp_path / "folder").mkdir()
    _a_file(tmp_path)
    path = tmp_path / where
    for call in calls:
        with pytest.raises(os_class) as raised:
            _calls_on(path, tmp_path)[call]()
        error = raised.value
        package_class = tsraster.WriteError if call in ("write", "to_png target") else tsraster.OpenError
        assert isinstance(error, package_class), call
        assert (error.errno, error.strerror, error.filename) == (number, os.strerror(number), str(path)), call
        # The message names the file, or the folder it cannot be made in.
        assert str(path.parent if package_class is tsraster.WriteError else path) in str(error) and "\n" not in str(error), call
        assert not (tmp_path / "out.png").exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="root may read and write anything")
def test_permission_denied(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "a.ras").write_bytes(ALL_CASES[0].data)
    (locked / "a.ras").chmod(0)
    locked.chmod(0o500)
    try:
        with pytest.raises(PermissionError) as read_error:
            tsraster.read(locked / "a.ras")
        with pytest.raises(PermissionError) as write_error:
            tsraster.write(locked / "new.ras", np.zeros((2, 2), np.uint8))
    finally:
        locked.chmod(0o700)
    assert isinstance(read_error.value, tsraster.OpenError) and read_error.value.errno == errno.EACCES
    assert isinstance(write_error.value, tsraster.WriteError) and write_error.value.errno == errno.EACCES


def test_errors_pickle_with_their_fields(tmp_path):
    raised = []
    for call in (lambda: tsraster.read(tmp_path / "missing.ras"),
                 lambda: tsraster.read(b"\x59\xa6\x6a\x95 cut short")):
        with pytest.raises(tsraster.Error) as error:
            call()
        raised.append(error.value)
    for error in raised:
        back = pickle.loads(pickle.dumps(error))
        assert type(back) is type(error)
        fields = ("errno", "strerror", "filename", "code", "args")
        assert [getattr(back, f) for f in fields] == [getattr(error, f) for f in fields]
        assert str(back) == str(error)


def test_a_files_contents_read_as_the_file(case_files):
    case = ALL_CASES[0]
    want = tsraster.read(case_files[case.name])
    for contents in (case.data, bytearray(case.data), memoryview(case.data)):
        np.testing.assert_array_equal(tsraster.read(contents), want)
    assert tsraster.info(case.data).width == want.shape[1]
    assert tsraster.check(case.data) == []
    png = b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR" + bytes(5000)
    with pytest.raises(tsraster.FormatError) as raised:
        tsraster.read(png)
    assert len(str(raised.value)) < 80 and raised.value.filename is None
    assert str(raised.value) == "'<bytes>': not a Sun Raster file"
    # A view that is not contiguous reads as its bytes do.
    spread = bytearray(len(case.data) * 2)
    spread[::2] = case.data
    np.testing.assert_array_equal(tsraster.read(memoryview(spread)[::2]), want)


@pytest.mark.parametrize("name, data, error, rows, grey", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_files(name, data, error, rows, grey, tmp_path, tsras):
    path = tmp_path / "damaged.ras"
    path.write_bytes(data)
    problems = tsraster.check(path)
    tool = tsras("check", path, check=False)
    prefix = f"{path}: "
    lines = [line[len(prefix):] for line in tool.stdout.splitlines()]
    notes = [line[len("note: "):] for line in lines if line.startswith("note: ")]
    assert problems == [line for line in lines if not line.startswith("note: ") and line != "ok"]
    assert problems.notes == notes
    assert (tool.returncode == 0) == (problems == []) == (lines[-1] == "ok")

    if error is None:
        np.testing.assert_array_equal(tsraster.read(path, "L"), grey)
        return
    with pytest.raises(error) as raised:
        tsraster.read(path, "L")
    assert type(raised.value) is error
    assert raised.value.filename == str(path)
    # The message is check's first problem, the file named; the code is its kind's.
    assert str(raised.value) == f"'{path}': {problems[0]}"
    kinds = {tsraster.TruncatedError: {tsraster._errors.READ},
             tsraster.FormatError: {tsraster._errors.FORMAT, tsraster._errors.BITS_PER_PIXEL}}
    assert raised.value.code in kinds[error]
    if error is tsraster.TruncatedError and rows is not None:
        with pytest.warns(tsraster.TruncatedWarning, match=problems[0]):
            got = tsraster.read(path, "L", allow_truncated=True)
        if rows:
            np.testing.assert_array_equal(got[:rows], grey[:rows])
        assert not got[rows:].any()


@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_info_is_what_the_tool_reports(case, case_files, tsras):
    path = case_files[case.name]
    facts = tsraster.info(path)
    tool = json.loads(tsras("info", "--json", path).stdout)
    assert (facts.width, facts.height, facts.depth) == (tool["width"], tool["height"], tool["depth"])
    assert (facts.type, facts.type_name) == (tool["type"]["code"], tool["type"]["name"])
    assert (facts.map_type, facts.map_type_name, facts.map_length, facts.colormap_entries) == (
        tool["colormap"]["type"], tool["colormap"]["name"], tool["colormap"]["length"], tool["colormap"]["entries"])
    for key in ("compression", "file_size", "row_bytes", "row_stride", "padded",
                "data_offset", "rows_present", "rows_missing", "trailing_bytes", "problems", "notes"):
        assert getattr(facts, key) == tool[key], key
    assert facts.header_length == tool["length_field"]
    assert facts.encoded == case.encoded
    if case.encoded:
        assert (facts.packet_cut, facts.run_past_end) == (tool["packet_cut"], tool["run_past_end"])
    assert tsraster.check(path) == []


@pytest.mark.parametrize("name, data, error, rows, grey", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_info_of_damaged_files(name, data, error, rows, grey, tmp_path, tsras):
    path = tmp_path / "damaged.ras"
    path.write_bytes(data)
    tool = json.loads(tsras("info", "--json", path, check=False).stdout or "{}")
    if "error" in tool or not tool:
        with pytest.raises(tsraster.FormatError):
            tsraster.info(path)
        return
    facts = tsraster.info(path)
    assert facts.problems == tool["problems"]
    assert facts.notes == tool["notes"]
    assert facts.rows_missing == tool.get("rows_missing")
    assert facts.trailing_bytes == tool.get("trailing_bytes")


def test_truncated_read_warns_only_when_rows_are_missing(case_files):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tsraster.read(case_files[ALL_CASES[0].name], allow_truncated=True)


@pytest.mark.parametrize("data, field, value, message", [
    (WIDE, "width", 70000, "width 70000 is more than the 65535 the Sun Raster module reads"),
    (LONG_MAP, "map_length", 70000, "map length 70000 is more than the 65535 the Sun Raster module reads"),
], ids=["width", "map length"])
def test_header_words_past_16_bits_are_refused(data, field, value, message, tmp_path, tsras):
    path = tmp_path / "wide.ras"
    path.write_bytes(data)
    facts = tsraster.info(path)
    assert getattr(facts, field) == value
    assert facts.problems[0] == message
    assert tsraster.check(path)[0] == message
    for allow_truncated in (False, True):
        with pytest.raises(tsraster.FormatError) as raised:
            tsraster.read(path, "L", allow_truncated=allow_truncated)
        assert str(raised.value) == f"'{path}': {message}"
        assert raised.value.code == tsraster._errors.FORMAT
        assert not isinstance(raised.value, tsraster.TruncatedError)


def test_rows_filled_in_are_bounded(tmp_path):
    """A 32-byte header of 65535 x 65535 once became a 12 GiB array of zeros."""
    huge = tmp_path / "huge.ras"
    huge.write_bytes(rasbuild.header(65535, 65535, 8, 0))
    with pytest.raises(tsraster.TruncatedError, match="more than max_output allows") as raised:
        tsraster.read(huge, "RGB", allow_truncated=True)
    assert str(raised.value).startswith(f"'{huge}': truncated pixel data: 65535 of 65535 rows missing; filling them "
                                        "in would make 12 GiB of zero rows")
    # 4 of 10 rows of 7 RGB pixels: 6 rows of 21 bytes to fill in.
    cut = tmp_path / "cut.ras"
    cut.write_bytes(rasbuild.header(7, 10, 24, 0) + bytes([0x33]) * (4 * 22))
    with pytest.warns(tsraster.TruncatedWarning):
        got = tsraster.read(cut, "RGB", allow_truncated=True, max_output=6 * 21)
    assert got.shape == (10, 7, 3) and not got[4:].any()
    with pytest.raises(tsraster.TruncatedError, match=r"more than max_output allows \(125 bytes\)"):
        tsraster.read(cut, "RGB", allow_truncated=True, max_output=6 * 21 - 1)
    with pytest.raises(ValueError, match="max_output"):
        tsraster.read(cut, "RGB", allow_truncated=True, max_output=0)
