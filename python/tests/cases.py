# SPDX-License-Identifier: MIT
"""Sun Raster files of every depth, map type and encoding, each with the
source pixels it was made from.

A case's `rgb` (H x W x 3) is what a reader must show; `alpha` is the pad
byte of a 32-bit file. `pillow` says whether Pillow's own reader is expected
to give the same pixels: it reads neither 32-bit pixels (it takes the pad
byte for a colour), nor the colormap of a 1-bit file, nor byte-run rows of
odd length (it takes a row's pad byte for the next row's first), nor indices
past a colormap, nor rows stored without their pad.
"""

import dataclasses

import numpy as np

import rasbuild as rb

HEIGHT = 7


@dataclasses.dataclass
class Case:
    name: str
    data: bytes
    rgb: np.ndarray
    depth: int
    encoded: bool
    alpha: np.ndarray = None
    pillow: bool = True


def _picture(rng, width, levels):
    """Values below `levels` with runs in them: flat rows (runs that reach
    across row ends), a flat left part, noise on the right."""
    values = rng.integers(0, levels, (HEIGHT, width))
    values[:, : width // 3] = rng.integers(0, levels)
    values[2:4, :] = values[2, 0]
    return values.astype(np.uint8)


def _palette(rng, entries):
    colours = rng.integers(0, 256, (entries, 3)).astype(np.uint8)
    colours[0] = (0x80, 0x80, 0x80)  # escape bytes in the colormap and the pixels
    return colours


def _indexed(rng, depth, width, entries, colormap, name, pillow=True):
    """A palette file (`colormap` True: equal-rgb map of `entries` colours,
    some indices past it) or, without colormap, the format's own colours."""
    indices = _picture(rng, width, 1 << depth)
    if colormap:
        palette = _palette(rng, entries)
        full = np.zeros((1 << depth, 3), np.uint8)  # past the colormap: black
        full[: len(palette)] = palette
        rgb = full[indices]
    else:
        palette = None
        if depth == 1:
            rgb = np.repeat(np.where(indices == 1, 0, 255)[..., None], 3, axis=2).astype(np.uint8)  # 1 is black
        else:
            rgb = np.repeat((indices * (255 // ((1 << depth) - 1)))[..., None], 3, axis=2).astype(np.uint8)
    return name, depth, indices, palette, rgb, pillow


def _variants(name, depth, rows, width, rgb, alpha=None, pillow=True, **fields):
    """The plain file and its byte-run twins (runs across rows, and not).
    Byte-run files are type 2, whose colour order is B, G, R: files of
    another type have no twins."""
    odd = len(rb.pack_row(rows[0], depth)) % 2 == 1
    out = [Case(f"{name}, plain", rb.raster(depth, rows, width, **fields), rgb, depth, False, alpha, pillow)]
    if fields.get("type", rb.RT_STANDARD) != rb.RT_STANDARD:
        return out
    for cross in (True, False):
        data = rb.raster(depth, rows, width, encoded=True, runs_cross_rows=cross, **fields)
        label = f"{name}, byte-run{', runs across rows' if cross else ''}"
        # Pillow's decoder takes the pad byte of an odd row for the next row's first.
        out.append(Case(label, data, rgb, depth, True, alpha, pillow and not odd))
    return out


def all_cases():
    rng = np.random.default_rng(20240607)
    cases = []
    indexed = [
        _indexed(rng, 1, 17, 0, False, "1-bit, no colormap, 17 wide (odd rows)"),
        _indexed(rng, 1, 32, 0, False, "1-bit, no colormap, 32 wide"),
        _indexed(rng, 1, 17, 2, True, "1-bit, 2-colour colormap", pillow=False),
        _indexed(rng, 4, 5, 16, True, "4-bit, 16-colour colormap, 5 wide (odd rows)"),
        _indexed(rng, 4, 12, 0, False, "4-bit, no colormap (16 greys)"),
        _indexed(rng, 8, 13, 256, True, "8-bit, 256-colour colormap, 13 wide (odd rows)"),
        _indexed(rng, 8, 16, 200, True, "8-bit, 200-colour colormap, indices past it", pillow=False),
        _indexed(rng, 8, 13, 0, False, "8-bit, no colormap (greys)"),
    ]
    for name, depth, indices, palette, rgb, pillow in indexed:
        cases += _variants(name, depth, list(indices), indices.shape[1], rgb, pillow=pillow, palette=palette)

    for depth, type, width in ((24, rb.RT_STANDARD, 13), (24, rb.RT_STANDARD, 16), (24, rb.RT_FORMAT_RGB, 13), (24, rb.RT_OLD, 16),
                               (32, rb.RT_STANDARD, 13), (32, rb.RT_FORMAT_RGB, 16)):
        colours = _palette(rng, 64)
        rgb = colours[_picture(rng, width, 64)]
        stored = rgb if type == rb.RT_FORMAT_RGB else rgb[..., ::-1]
        alpha = None
        if depth == 32:
            alpha = _picture(rng, width, 256)
            stored = np.concatenate([alpha[..., None], stored], axis=2)
        order = "R, G, B" if type == rb.RT_FORMAT_RGB else "B, G, R"
        name = f"{depth}-bit, type {type} ({order}), {width} wide"
        cases += _variants(name, depth, list(stored), width, rgb, alpha, pillow=depth == 24, type=type)

    # Odd rows stored without their pad byte (the file's size says so).
    indices = _picture(rng, 13, 256)
    grey = np.repeat(indices[..., None], 3, axis=2)
    cases.append(Case("8-bit, no colormap, rows without pad bytes", rb.raster(8, list(indices), 13, padded=False),
                      grey, 8, False, pillow=False))
    return cases


def tool_only_cases():
    """Files whose pixels follow the module's own rules rather than a source
    image: raw maps (the module's palettes), a colormap of more than 256
    entries, embedded TIFF type. Checked against `tsras convert`."""
    rng = np.random.default_rng(7)
    out = []
    for depth, width in ((1, 9), (4, 7), (8, 11)):
        indices = list(_picture(rng, width, 1 << depth))
        out.append((f"{depth}-bit, raw map", rb.raster(depth, indices, width, map_type=rb.RMT_RAW,
                                                          map_bytes=bytes(range(12)))))
    indices = list(_picture(rng, 9, 256))
    out.append(("8-bit, colormap of 300 entries", rb.raster(8, indices, 9, palette=_palette(rng, 300))))
    out.append(("8-bit, embedded-TIFF type", rb.raster(8, indices, 9, type=4, palette=_palette(rng, 256))))
    out.append(("24-bit with a colormap", rb.raster(24, list(rng.integers(0, 256, (5, 6, 3))), 6,
                                                     palette=_palette(rng, 4))))
    return out


# 32-bit files of 3 x 2 pixels by their pad bytes: (name, pads, whether a
# read that leaves it to the file takes them as alpha).
PAD_CASES = [
    ("pad 0 everywhere: the format's fill", [0] * 6, False),
    ("pad 255 everywhere: the fill of opaque writers", [255] * 6, False),
    ("pad 99 everywhere: evenly translucent", [99] * 6, True),
    ("pads that vary", [0, 255, 10, 128, 77, 255], True),
]
PAD_COLOURS = np.arange(18, dtype=np.uint8).reshape(2, 3, 3)  # R, G, B


def pad_raster(pads, encoded=False):
    """A 32-bit file of PAD_COLOURS whose pad bytes are `pads` (row by row)."""
    stored = np.concatenate([np.asarray(pads, np.uint8).reshape(2, 3, 1), PAD_COLOURS[..., ::-1]], axis=2)
    return rb.raster(32, list(stored), 3, encoded=encoded)
