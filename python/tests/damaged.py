# SPDX-License-Identifier: MIT
"""Damaged and odd files, each with what reading it must raise."""

import numpy as np

import rasbuild as rb
import tsraster

_rng = np.random.default_rng(99)
_GREY = _rng.integers(0, 256, (6, 9)).astype(np.uint8)
_PLAIN = rb.raster(8, list(_GREY), 9)                      # rows of 10 bytes from offset 32
_FLAT = np.repeat(np.arange(1, 7, dtype=np.uint8)[:, None], 9, axis=1)  # a run a row
_ENCODED = rb.raster(8, list(_FLAT), 9, encoded=True)  # a row: 80 08 V (nine V), 00 (pad)
_COLOURED = rb.raster(8, list(_GREY), 9, palette=_rng.integers(0, 256, (256, 3)))
# Sound by their whole header words, which the module reads 16 bits of:
# 70000 wide reads as 4464, a 70000-byte colormap as 4464 bytes.
WIDE = rb.raster(8, [np.arange(70000, dtype=np.uint8)] * 2, 70000)
LONG_MAP = rb.raster(8, list(_GREY), 9, map_type=rb.RMT_RAW, map_bytes=bytes(70000))


# The size of unpadded rows (9 bytes), the length field of padded ones (10).
_PAD_CUT = _PLAIN[: 32 + 9 * 6]
# Codes the module reads by an assumption: sound, with a note.
_TIFF = rb.raster(8, list(_GREY), 9, type=rb.RT_FORMAT_TIFF)
_ODD_CODES = rb.raster(8, list(_GREY), 9, type=9, map_type=3, map_bytes=bytes(6))


# (name, file bytes, exception read() raises or None, rows present, their grey levels)
DAMAGED = [
    ("rows missing", _PLAIN[: 32 + 10 * 4 + 3], tsraster.TruncatedError, 4, _GREY),
    ("colormap cut short", _COLOURED[:300], tsraster.TruncatedError, 0, None),
    ("byte-run data ends early", _ENCODED[:-8], tsraster.TruncatedError, 4, _FLAT),
    ("byte-run data ends inside a packet", _ENCODED[:-2], tsraster.TruncatedError, 5, _FLAT),
    ("header cut short", _PLAIN[:20], tsraster.TruncatedError, None, None),
    ("not Sun Raster", b"\x89PNG\r\n\x1a\n" + bytes(40), tsraster.FormatError, None, None),
    ("magic in the other byte order", bytes(reversed(_PLAIN[:4])) + _PLAIN[4:], tsraster.FormatError, None, None),
    ("unsupported depth 16", rb.header(3, 2, 16, 12) + bytes(12), tsraster.FormatError, None, None),
    ("width 70000", WIDE, tsraster.FormatError, None, None),
    ("map length 70000", LONG_MAP, tsraster.FormatError, None, None),
    ("trailing data", _PLAIN + b"junk", None, 6, _GREY),
    ("rows one byte short each, the length field saying padded rows", _PAD_CUT, tsraster.TruncatedError, 5, _GREY),
    ("type 4 (TIFF), read as plain rows", _TIFF, None, 6, _GREY),
    ("type 9 and map type 3, read as plain rows without colormap", _ODD_CODES, None, 6, _GREY),
    ("empty file", b"", tsraster.FormatError, None, None),
]
