# SPDX-License-Identifier: MIT
"""The Pillow plug-in: registration, reading every case, writing every
mode, file objects, and the pixels against Pillow's own reader and the tool."""

import concurrent.futures
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image, ImageFile, SunImagePlugin

import cases
import rasbuild as rb
import tsraster
import tsraster.pillow
from conftest import ALL_CASES, case_ids
from damaged import WIDE

OURS = tsraster.pillow.SunRasterImageFile


def rgb_of(image):
    return np.asarray(image.convert("RGB"))


# ---- Registration ------------------------------------------------------------------

REGISTRATION = {
    "Pillow's plug-in imported first": "import PIL.SunImagePlugin, tsraster, PIL.Image",
    "tsraster first, then Image.init()": "import tsraster, PIL.Image; PIL.Image.init()",
    "Image.init() first": "import PIL.Image; PIL.Image.init(); import tsraster",
    "tsraster.pillow alone": "import tsraster.pillow, PIL.Image",
}


@pytest.mark.parametrize("imports", REGISTRATION.values(), ids=REGISTRATION.keys())
def test_the_plug_in_replaces_pillows_reader(imports, tmp_path):
    path = tmp_path / "a.ras"
    path.write_bytes(ALL_CASES[0].data)
    script = textwrap.dedent(f"""
        {imports}
        from PIL import Image
        Image.init()
        im = Image.open({str(path)!r})
        print(type(im).__module__, Image.ID.count("SUN"), Image.SAVE["SUN"].__module__,
              Image.registered_extensions()[".ras"], Image.registered_extensions()[".im24"])
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["tsraster.pillow", "1", "tsraster.pillow", "SUN", "SUN"]


# ---- Reading ------------------------------------------------------------------------

def _mode(case):
    if case.depth > 8:
        return "RGB" if case.alpha is None else "RGBA"  # the 32-bit cases' pad bytes vary
    if "colormap" in case.name and "no colormap" not in case.name:
        return "P"
    return "1" if case.depth == 1 else "L"


@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_open_gives_the_source_pixels(case, case_files):
    with Image.open(case_files[case.name]) as image:
        assert isinstance(image, OURS) and image.format == "SUN"
        assert image.mode == _mode(case) and image.size == case.rgb.shape[1::-1]
        opened_palette = image.palette.getdata()[1] if image.palette else None
        np.testing.assert_array_equal(rgb_of(image), case.rgb)
        if image.mode == "P":
            # The colormap read at open is the palette the pixels use.
            assert len(opened_palette) == 3 << case.depth
            assert bytes(image.getpalette()) == opened_palette


@pytest.mark.parametrize("case", [c for c in ALL_CASES if c.pillow], ids=case_ids([c for c in ALL_CASES if c.pillow]))
def test_pillows_own_reader_agrees_where_it_reads_right(case, case_files):
    theirs = SunImagePlugin.SunImageFile(str(case_files[case.name]))
    np.testing.assert_array_equal(rgb_of(theirs), case.rgb)
    np.testing.assert_array_equal(rgb_of(Image.open(case_files[case.name])), rgb_of(theirs))


@pytest.mark.parametrize("case", [c for c in ALL_CASES if c.alpha is not None],
                         ids=case_ids([c for c in ALL_CASES if c.alpha is not None]))
def test_32_bit_files_with_alpha_open_as_rgba(case, case_files):
    with Image.open(case_files[case.name]) as image:
        assert image.mode == "RGBA"
        pixels = np.asarray(image)
    np.testing.assert_array_equal(pixels[..., :3], case.rgb)
    np.testing.assert_array_equal(pixels[..., 3], case.alpha)


@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "byte-run"])
@pytest.mark.parametrize("name, pads, alpha", cases.PAD_CASES, ids=[c[0] for c in cases.PAD_CASES])
def test_the_pad_byte_is_alpha_unless_one_fill(name, pads, alpha, encoded, tmp_path):
    data = cases.pad_raster(pads, encoded)
    (tmp_path / "pads.ras").write_bytes(data)
    for source in (tmp_path / "pads.ras", io.BytesIO(data)):
        with Image.open(source) as image:
            assert image.mode == ("RGBA" if alpha else "RGB")
            pixels = np.asarray(image)
        np.testing.assert_array_equal(pixels[..., :3], cases.PAD_COLOURS)
        if alpha:
            np.testing.assert_array_equal(pixels[..., 3], np.asarray(pads, np.uint8).reshape(2, 3))
    # ImageFile.Parser opens the bytes fed so far: one fill is known only at the end.
    for chunk in (1, 7, len(data)):
        assert _parse(data, chunk).mode == ("RGBA" if alpha else "RGB"), chunk


def test_a_cut_32_bit_file_of_one_fill_is_refused_on_open(tmp_path, monkeypatch):
    path = tmp_path / "cut.ras"
    path.write_bytes(cases.pad_raster([255] * 6)[:32 + 3 * 4])  # the first row of two
    with pytest.raises(tsraster.TruncatedError, match="1 of 2 rows missing"):
        Image.open(path)  # the row it lacks could hold alpha
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as image:
        assert image.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(image)[0], cases.PAD_COLOURS[0])


def test_draft_chooses_the_pad_byte_of_one_image(tmp_path):
    fill, varying = tmp_path / "fill.ras", tmp_path / "varying.ras"
    fill.write_bytes(cases.pad_raster([0] * 6))
    varying.write_bytes(cases.pad_raster(cases.PAD_CASES[-1][1]))
    kept, other = Image.open(fill), Image.open(fill)
    assert kept.draft("RGBA", None) == ("RGBA", (0, 0, 3, 2))
    assert kept.mode == "RGBA" and other.mode == "RGB"
    np.testing.assert_array_equal(np.asarray(kept)[..., 3], np.zeros((2, 3), np.uint8))
    np.testing.assert_array_equal(np.asarray(other), cases.PAD_COLOURS)
    assert kept.draft("RGB", None) is None, "a loaded image stays as it is"
    dropped = Image.open(varying)
    assert dropped.draft("RGB", None) == ("RGB", (0, 0, 3, 2))
    np.testing.assert_array_equal(np.asarray(dropped), cases.PAD_COLOURS)
    assert Image.open(varying).mode == "RGBA", "the next open decides anew"
    # Only a 32-bit file's pad byte is chosen; thumbnail() asks with mode None.
    assert Image.open(varying).draft("L", None) is None
    assert Image.open(varying).draft(None, (1, 1)) is None
    grey = tmp_path / "grey.ras"
    grey.write_bytes(rb.raster(8, [np.arange(4, dtype=np.uint8)] * 2, 4))
    assert Image.open(grey).draft("RGBA", None) is None


def test_drafts_in_threads_stay_with_their_images(tmp_path):
    path = tmp_path / "fill.ras"
    path.write_bytes(cases.pad_raster([0] * 6))

    def open_as(mode):
        with Image.open(path) as image:
            if mode:
                image.draft(mode, None)
            return image.mode, np.asarray(image).shape

    modes = ["RGBA", None, "RGB", "RGBA"] * 50
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        got = list(pool.map(open_as, modes))
    for mode, (have, shape) in zip(modes, got):
        assert have == (mode or "RGB") and shape == (2, 3, len(have))


def test_file_objects_and_bytes(case_files):
    case = ALL_CASES[-2]
    with open(case_files[case.name], "rb") as handle:
        np.testing.assert_array_equal(rgb_of(Image.open(handle)), case.rgb)
    np.testing.assert_array_equal(rgb_of(Image.open(io.BytesIO(case.data))), case.rgb)


def test_truncated_files(tmp_path, monkeypatch):
    grey = np.arange(60, dtype=np.uint8).reshape(6, 10)
    path = tmp_path / "cut.ras"
    path.write_bytes(rb.raster(8, list(grey), 10)[:32 + 10 * 4])
    image = Image.open(path)  # the header is whole: opening is fine
    with pytest.raises(OSError, match="truncated pixel data: 2 of 6 rows missing"):
        image.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    pixels = np.asarray(Image.open(path))
    np.testing.assert_array_equal(pixels[:4], grey[:4])
    assert not pixels[4:].any()


def test_load_reads_the_file_that_was_opened(tmp_path):
    old, new = (rng.integers(0, 256, (4, 6)).astype(np.uint8) for _ in range(2))
    path = tmp_path / "a.ras"
    for change in ("removed", "replaced"):
        tsraster.write(path, old)
        image = Image.open(path)
        if change == "removed":
            os.unlink(path)
        else:
            tsraster.write(tmp_path / "b.ras", new)
            os.replace(tmp_path / "b.ras", path)
        np.testing.assert_array_equal(np.asarray(image), old, err_msg=change)


def _parse(data, chunk):
    parser = ImageFile.Parser()
    for start in range(0, len(data), chunk):
        parser.feed(data[start:start + chunk])
    return parser.close()


@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_parser_gives_what_open_gives(case):
    with Image.open(io.BytesIO(case.data)) as opened:
        want_mode, want = opened.mode, rgb_of(opened)
    for chunk in (1, 7, 100, len(case.data)):
        image = _parse(case.data, chunk)
        assert image.mode == want_mode, chunk
        np.testing.assert_array_equal(rgb_of(image), want, err_msg=f"chunks of {chunk}")


def test_parser_and_truncated_files(monkeypatch):
    grey = np.arange(60, dtype=np.uint8).reshape(6, 10)
    cut = rb.raster(8, list(grey), 10)[:32 + 10 * 4]
    with pytest.raises(OSError, match="truncated pixel data: 2 of 6 rows missing"):
        _parse(cut, 16)
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    pixels = np.asarray(_parse(cut, 16))
    np.testing.assert_array_equal(pixels[:4], grey[:4])
    assert not pixels[4:].any()


VERIFIED = [
    ("whole", ALL_CASES[0].data, None),
    ("trailing data", ALL_CASES[0].data + b"junk", None),
    ("rows missing", rb.raster(8, [np.arange(10)] * 6, 10)[:60], tsraster.TruncatedError),
]


@pytest.mark.parametrize("name, data, error", VERIFIED, ids=[v[0] for v in VERIFIED])
def test_verify_checks_every_row(name, data, error, tmp_path):
    path = tmp_path / "v.ras"
    path.write_bytes(data)
    for source in (path, io.BytesIO(data)):
        image = Image.open(source)
        if error is None:
            image.verify()
            continue
        with pytest.raises(error, match="rows missing"):
            image.verify()


def test_header_words_past_16_bits_are_refused_on_open(tmp_path, monkeypatch):
    path = tmp_path / "wide.ras"
    path.write_bytes(WIDE)
    message = "width 70000 is more than the 65535 the Sun Raster module reads"
    for truncated in (False, True):
        monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", truncated)
        with pytest.raises(tsraster.FormatError, match=message):
            Image.open(path)
        with pytest.raises(tsraster.FormatError, match=message):
            Image.open(io.BytesIO(WIDE))


def test_files_it_cannot_read_are_left_to_others(tmp_path):
    path = tmp_path / "deep.ras"
    path.write_bytes(rb.header(2, 2, 16, 8) + bytes(8))
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(path)


# ---- Writing ------------------------------------------------------------------------

rng = np.random.default_rng(11)
SAVES = {
    "1": Image.fromarray(rng.integers(0, 2, (5, 13)).astype(bool)),
    "L": Image.fromarray(rng.integers(0, 256, (5, 13)).astype(np.uint8)),
    "LA": Image.fromarray(rng.integers(0, 256, (5, 13, 2)).astype(np.uint8), "LA"),
    "P": Image.fromarray(rng.integers(0, 256, (5, 13, 3)).astype(np.uint8)).quantize(40),
    "RGB": Image.fromarray(rng.integers(0, 256, (5, 13, 3)).astype(np.uint8)),
    "RGBA": Image.fromarray(rng.integers(0, 256, (5, 13, 4)).astype(np.uint8)),
}


@pytest.mark.parametrize("tall", [False, True], ids=["small", "tall"])
@pytest.mark.parametrize("rle", [False, True], ids=["plain", "byte-run"])
@pytest.mark.parametrize("mode", SAVES.keys())
def test_save_and_open_again(mode, rle, tall, tmp_path):
    # Tall: rows handed over in many chunks (and two for black and white).
    source = SAVES[mode].resize((77, 7000), Image.NEAREST) if tall else SAVES[mode]
    assert source.mode == mode
    path = tmp_path / "saved.ras"
    source.save(path, rle=rle)
    assert tsraster.info(path).encoded == rle
    with Image.open(path) as back:
        want_mode = {"LA": "RGBA"}.get(mode, mode)  # grey with alpha is stored at 32 bits
        assert back.mode == want_mode
        np.testing.assert_array_equal(np.asarray(back.convert("RGBA")), np.asarray(source.convert("RGBA")))
    stream = io.BytesIO()
    source.save(stream, format="SUN", rle=rle)
    assert stream.getvalue() == path.read_bytes()


def test_save_into_a_file_object_the_caller_opened(tmp_path):
    # Written through the caller's descriptor at its position, not by the
    # object's name: what the caller writes after it stays in the same file.
    path = tmp_path / "own.ras"
    SAVES["RGB"].save(tmp_path / "named.ras")
    with open(path, "w+b") as own:
        SAVES["RGB"].save(own, format="SUN")
        own.write(b"tail")
    assert path.read_bytes() == (tmp_path / "named.ras").read_bytes() + b"tail"


def test_save_options(tmp_path):
    path = tmp_path / "deep.ras"
    SAVES["L"].save(path, depth=24)
    assert tsraster.info(path).depth == 24
    with pytest.raises(OSError, match="would lose"):
        SAVES["RGB"].save(tmp_path / "no.ras", depth=8)
    with pytest.raises(OSError, match="cannot write mode"):
        Image.new("CMYK", (2, 2)).save(tmp_path / "no.ras")


# ---- Against the tool -------------------------------------------------------------

@pytest.mark.parametrize("case", ALL_CASES, ids=case_ids(ALL_CASES))
def test_the_tool_shows_the_same_pixels(case, case_files, tmp_path, tsras):
    png = tmp_path / "tool.png"
    tsras("convert", case_files[case.name], png)
    np.testing.assert_array_equal(rgb_of(Image.open(case_files[case.name])), rgb_of(Image.open(png)))


TOOL_ONLY = cases.tool_only_cases()


@pytest.mark.parametrize("name, data", TOOL_ONLY, ids=[t[0] for t in TOOL_ONLY])
def test_files_of_the_modules_own_rules_read_as_the_tool_reads_them(name, data, tmp_path, tsras):
    path = tmp_path / "odd.ras"
    path.write_bytes(data)
    tsras("convert", path, tmp_path / "tool.png")
    want = rgb_of(Image.open(tmp_path / "tool.png"))
    np.testing.assert_array_equal(rgb_of(Image.open(path)), want)
    np.testing.assert_array_equal(tsraster.read(path, "RGB"), want)
    # The default layout is the one Pillow gives the plug-in's image.
    np.testing.assert_array_equal(np.asarray(tsraster.read(path)), np.asarray(Image.open(path)))
