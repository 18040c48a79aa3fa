# SPDX-License-Identifier: MIT
"""tsraster.write: every mode written and read back, the depth it picks,
what it refuses, and the files the tool reads from it."""

import io
import os
import threading

import numpy as np
import pytest
from PIL import Image

import tsraster

rng = np.random.default_rng(5)
H, W = 6, 11  # odd rows at 8 and 24 bits


def _palette(n):
    return rng.integers(0, 256, (n, 3)).astype(np.uint8)


BW = rng.integers(0, 2, (H, W)).astype(bool)
GREY = rng.integers(0, 256, (H, W)).astype(np.uint8)
GREY_ALPHA = rng.integers(0, 256, (H, W, 2)).astype(np.uint8)
RGB = rng.integers(0, 256, (H, W, 3)).astype(np.uint8)
RGBA = rng.integers(0, 256, (H, W, 4)).astype(np.uint8)
TWO = (rng.integers(0, 2, (H, W)).astype(np.uint8), _palette(2))
SIXTEEN = (rng.integers(0, 16, (H, W)).astype(np.uint8), _palette(16))
MANY = (rng.integers(0, 200, (H, W)).astype(np.uint8), _palette(200))


def as_rgb(indices, palette):
    return palette[indices]


# (name, write arguments, depth asked or None, depth the file gets, read format, what it reads back)
ROUND_TRIPS = [
    ("black and white (bool)", dict(image=BW), None, 1, "L", np.where(BW, 255, 0)),
    ("black and white (mode 1)", dict(image=BW.astype(np.uint8) * 7, mode="1"), None, 1, "L", np.where(BW, 255, 0)),
    ("grey", dict(image=GREY), None, 8, "L", GREY),
    ("grey H x W x 1", dict(image=GREY[..., None]), None, 8, "L", GREY),
    ("grey at 24 bits", dict(image=GREY), 24, 24, "L", GREY),
    ("grey at 32 bits", dict(image=GREY), 32, 32, "L", GREY),
    ("grey and alpha", dict(image=GREY_ALPHA), None, 32, "LA", GREY_ALPHA),
    ("RGB", dict(image=RGB), None, 24, "RGB", RGB),
    ("RGB at 32 bits", dict(image=RGB), 32, 32, "RGB", RGB),
    ("RGBA", dict(image=RGBA), None, 32, "RGBA", RGBA),
    ("2-colour palette", dict(image=TWO[0], palette=TWO[1]), None, 1, "RGB", as_rgb(*TWO)),
    ("16-colour palette", dict(image=SIXTEEN[0], palette=SIXTEEN[1]), None, 8, "RGB", as_rgb(*SIXTEEN)),
    ("16-colour palette at 4 bits", dict(image=SIXTEEN[0], palette=SIXTEEN[1]), 4, 4, "RGB", as_rgb(*SIXTEEN)),
    ("16-colour palette, flat list", dict(image=SIXTEEN[0], palette=list(SIXTEEN[1].ravel())), None, 8, "RGB",
     as_rgb(*SIXTEEN)),
    ("200-colour palette", dict(image=MANY[0], palette=MANY[1]), None, 8, "RGB", as_rgb(*MANY)),
    ("200-colour palette at 24 bits", dict(image=MANY[0], palette=MANY[1]), 24, 24, "RGB", as_rgb(*MANY)),
]


@pytest.mark.parametrize("rle", [False, True], ids=["plain", "byte-run"])
def test_real_files_and_pipes_get_the_bytes_a_path_gets(rle, tmp_path):
    path = tmp_path / "f.ras"
    tsraster.write(path, RGB, rle=rle)
    with open(tmp_path / "g.ras", "wb") as handle:
        handle.write(b"head")  # still in the object's buffer
        tsraster.write(handle, RGB, rle=rle)
        assert handle.tell() == 4 + path.stat().st_size
        handle.write(b"tail")
    assert (tmp_path / "g.ras").read_bytes() == b"head" + path.read_bytes() + b"tail"
    read_end, write_end = os.pipe()
    with open(read_end, "rb") as reader, open(write_end, "wb") as writer:
        got = []
        drain = threading.Thread(target=lambda: got.append(reader.read()))
        drain.start()
        tsraster.write(writer, RGB, rle=rle)
        writer.close()
        drain.join()
    assert got == [path.read_bytes()]


def test_a_refused_write_to_a_file_object_writes_nothing(tmp_path):
    # Index 5 does not fit 1 bit: found when rows are already written,
    # to the library's temporary file.
    indices = np.zeros((H, W), np.uint8)
    indices[-1, -1] = 5
    with open(tmp_path / "g.ras", "wb") as handle:
        with pytest.raises(tsraster.RefusedError) as raised:
            tsraster.write(handle, indices, depth=1, palette=_palette(2))
        assert str(raised.value).startswith(f"'{tmp_path / 'g.ras'}': depth 1 would lose information: pixel (10, 5)")
    assert (tmp_path / "g.ras").read_bytes() == b""


@pytest.mark.parametrize("rle", [False, True], ids=["plain", "byte-run"])
@pytest.mark.parametrize("name, args, depth, want_depth, format, want", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_round_trip(name, args, depth, want_depth, format, want, rle, tmp_path):
    path = tmp_path / "out.ras"
    tsraster.write(path, depth=depth, rle=rle, **args)
    facts = tsraster.info(path)
    assert (facts.width, facts.height, facts.depth, facts.encoded) == (W, H, want_depth, rle)
    assert tsraster.check(path) == []
    np.testing.assert_array_equal(tsraster.read(path, format, alpha=True), want)
    if want_depth <= 8 and "palette" in args:
        indices, palette = tsraster.read(path, "P")
        np.testing.assert_array_equal(palette[indices], want)


def test_rgba_alpha_is_the_pad_byte(tmp_path):
    path = tmp_path / "a.ras"
    tsraster.write(path, RGBA)
    # Alpha that varies comes back by default; alpha=False drops it.
    np.testing.assert_array_equal(tsraster.read(path, "RGBA"), RGBA)
    np.testing.assert_array_equal(tsraster.read(path, "RGBA", alpha=True), RGBA)
    assert (tsraster.read(path, "RGBA", alpha=False)[..., 3] == 255).all()


@pytest.mark.parametrize("mode, source, want", [
    ("1", Image.fromarray(BW), np.where(BW, 255, 0)),
    ("L", Image.fromarray(GREY), GREY),
    ("LA", Image.fromarray(GREY_ALPHA, "LA"), GREY_ALPHA),
    ("RGB", Image.fromarray(RGB), RGB),
    ("RGBA", Image.fromarray(RGBA), RGBA),
], ids=["1", "L", "LA", "RGB", "RGBA"])
def test_pillow_images(mode, source, want, tmp_path):
    assert source.mode == mode
    path = tmp_path / "p.ras"
    tsraster.write(path, source)
    np.testing.assert_array_equal(tsraster.read(path, "L" if mode in ("1", "L") else mode, alpha=True), want)


def test_pillow_palette_image_with_transparency(tmp_path):
    indices, palette = SIXTEEN
    image = Image.fromarray(indices, "P")
    image.putpalette(palette.ravel().tolist())
    image.info["transparency"] = 3
    path = tmp_path / "t.ras"
    tsraster.write(path, image)
    assert tsraster.info(path).depth == 32  # alpha needs the pad byte
    got = tsraster.read(path, "RGBA", alpha=True)
    np.testing.assert_array_equal(got[..., :3], palette[indices])
    np.testing.assert_array_equal(got[..., 3], np.where(indices == 3, 0, 255))


def test_indices_past_the_palette_are_black(tmp_path):
    indices = np.array([[0, 1, 5, 9]], np.uint8)
    palette = np.array([[10, 20, 30], [40, 50, 60]], np.uint8)
    path = tmp_path / "past.ras"
    tsraster.write(path, indices, palette=palette)
    np.testing.assert_array_equal(tsraster.read(path, "RGB")[0], [[10, 20, 30], [40, 50, 60], [0, 0, 0], [0, 0, 0]])


@pytest.mark.parametrize("image, kwargs, words", [
    (RGB, dict(depth=8), "would lose"),
    (RGBA, dict(depth=24), "alpha"),
    (MANY[0], dict(palette=MANY[1], depth=4), "would lose"),
    (GREY, dict(depth=1), "would lose"),
    (RGB, dict(depth=16), "depth"),
    (np.zeros((2, 70000), np.uint8), dict(), "65535"),
], ids=["RGB at 8 bits", "RGBA at 24 bits", "200 colours at 4 bits", "grey at 1 bit", "depth 16", "too wide"])
def test_refusals(image, kwargs, words, tmp_path):
    with pytest.raises(tsraster.RefusedError, match=words) as raised:
        tsraster.write(tmp_path / "no.ras", image, **kwargs)
    assert isinstance(raised.value, OSError)


@pytest.mark.parametrize("image, kwargs, error", [
    (np.zeros((2, 2), np.float32), {}, TypeError),
    (np.zeros((2, 2, 5), np.uint8), {}, ValueError),
    (np.zeros((2,), np.uint8), {}, ValueError),
    (np.zeros((2, 2, 3), np.uint8), dict(mode="L"), ValueError),
    (np.zeros((2, 2), np.uint8), dict(mode="P"), ValueError),
    (np.zeros((2, 2, 3), np.uint8), dict(palette=[[0, 0, 0]]), ValueError),
    (np.zeros((2, 2), np.uint8), dict(palette=[1, 2]), ValueError),
    (np.zeros((2, 2), np.uint8), dict(palette=[[-1, 0, 0]]), ValueError),
    (np.zeros((2, 2), np.uint8), dict(palette=[[256, 0, 0]]), ValueError),
    (np.zeros((2, 2), np.uint8), dict(palette=[[300.0, 0, 0]]), TypeError),
    (np.zeros((2, 2), np.uint8), dict(palette=np.array([[0, 0, 1000]], np.int16)), ValueError),
    (Image.new("CMYK", (2, 2)), {}, tsraster.RefusedError),
], ids=["float", "5 channels", "1-D", "mode disagrees", "P without palette", "palette with RGB",
        "palette not in threes", "palette value -1", "palette value 256", "palette value 300.0",
        "palette value 1000 (int16)", "CMYK"])
def test_bad_arguments(image, kwargs, error, tmp_path):
    with pytest.raises(error):
        tsraster.write(tmp_path / "no.ras", image, **kwargs)
    assert not (tmp_path / "no.ras").exists()


@pytest.mark.parametrize("colours, depth", [(2, 1), (16, 4)], ids=["2 colours at 1 bit", "16 colours at 4 bits"])
def test_a_quantized_image_takes_the_depth_its_indices_fit(colours, depth, tmp_path):
    # quantize() pads the palette to 256 entries; the pixels use the first few.
    image = Image.fromarray(RGB).quantize(colours)
    assert len(image.getpalette()) == 3 * 256 and max(image.getdata()) < colours
    path = tmp_path / "q.ras"
    tsraster.write(path, image, depth=depth)
    assert tsraster.info(path).depth == depth
    np.testing.assert_array_equal(tsraster.read(path, "RGB"), np.asarray(image.convert("RGB")))


# ---- Output files ---------------------------------------------------------------------

# Index 16, past a 16-entry palette, in the last row only: depth 4 refuses it
# when that row is written.
_LATE = np.zeros((200, 150), np.uint8)
_LATE[-1, -1] = 16


@pytest.mark.parametrize("rle", [False, True], ids=["plain", "byte-run"])
def test_a_refused_write_keeps_the_old_file(rle, tmp_path):
    path = tmp_path / "old.ras"
    tsraster.write(path, RGB)
    old = path.read_bytes()
    with pytest.raises(tsraster.RefusedError, match="depth 4"):
        tsraster.write(path, _LATE, palette=_palette(16), depth=4, rle=rle)
    assert path.read_bytes() == old
    assert [p.name for p in tmp_path.iterdir()] == ["old.ras"]


def test_a_write_keeps_links_and_permission_bits(tmp_path):
    real = tmp_path / "real.ras"
    tsraster.write(real, GREY)
    real.chmod(0o640)
    (tmp_path / "hard.ras").hardlink_to(real)
    (tmp_path / "soft.ras").symlink_to(real.name)
    for name in ("soft.ras", "hard.ras"):
        tsraster.write(tmp_path / name, RGB)
        assert (tmp_path / "soft.ras").is_symlink()
        assert real.stat().st_nlink == 2 and (real.stat().st_mode & 0o777) == 0o640
        for reader in ("real.ras", "hard.ras", "soft.ras"):
            np.testing.assert_array_equal(tsraster.read(tmp_path / reader), RGB)
        tsraster.write(real, GREY)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hard.ras", "real.ras", "soft.ras"]


@pytest.mark.parametrize("rle", [False, True], ids=["plain", "byte-run"])
def test_file_objects_get_the_bytes_a_path_gets(rle, tmp_path):
    path = tmp_path / "f.ras"
    tsraster.write(path, RGB, rle=rle)
    stream = io.BytesIO(b"head")
    stream.seek(4)
    tsraster.write(stream, RGB, rle=rle)
    assert stream.getvalue() == b"head" + path.read_bytes()


@pytest.mark.parametrize("rle", [False, True], ids=["plain", "byte-run"])
@pytest.mark.parametrize("name, args, depth, want_depth, format, want", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_the_tool_reads_what_is_written(name, args, depth, want_depth, format, want, rle, tmp_path, tsras):
    path = tmp_path / "w.ras"
    tsraster.write(path, depth=depth, rle=rle, **args)
    tsras("convert", "--alpha", path, tmp_path / "w.png")
    decoded = Image.open(tmp_path / "w.png")
    png = np.asarray(decoded.convert(format))
    np.testing.assert_array_equal(png, want)
