# SPDX-License-Identifier: MIT
"""Sun Raster files built byte by byte, for the tests.

The builder writes what the format says, independently of the library: a
header of eight big-endian words, a colormap of three planes, rows packed
from the most significant bit and padded to even lengths, or byte-run
packets (0x80 is the escape: 0x80 0x00 is one 0x80, 0x80 N V is N + 1 bytes
of V).
"""

import struct

import numpy as np

MAGIC = 0x59A66A95
RT_OLD, RT_STANDARD, RT_BYTE_ENCODED, RT_FORMAT_RGB, RT_FORMAT_TIFF = 0, 1, 2, 3, 4
RMT_NONE, RMT_EQUAL_RGB, RMT_RAW = 0, 1, 2
ESCAPE = 0x80


def header(width, height, depth, length, type=RT_STANDARD, map_type=RMT_NONE, map_length=0):
    return struct.pack(">8I", MAGIC, width, height, depth, length, type, map_type, map_length)


def colormap(palette):
    """The colormap planes of an N x 3 palette: N reds, N greens, N blues."""
    palette = np.asarray(palette, dtype=np.uint8).reshape(-1, 3)
    return palette[:, 0].tobytes() + palette[:, 1].tobytes() + palette[:, 2].tobytes()


def pack_row(values, depth):
    """One row's bytes before the pad: values are indices (1, 4, 8 bits) or
    the pixel's stored bytes (24, 32 bits: W x 3 or W x 4)."""
    values = np.asarray(values, dtype=np.uint8)
    if depth == 1:
        return np.packbits(values & 1).tobytes()
    if depth == 4:
        nibbles = np.append(values & 15, [0] * (len(values) % 2)).astype(np.uint8)
        return (nibbles[0::2] << 4 | nibbles[1::2]).astype(np.uint8).tobytes()
    return values.tobytes()


def pad(row):
    return row + b"\0" * (len(row) % 2)


def byte_run(stream, row_length=None):
    """Byte-run packets for `stream`. With `row_length`, no run reaches
    across the end of a row (the stream is encoded row by row); without,
    runs carry across row ends."""
    if row_length:
        return b"".join(byte_run(stream[i:i + row_length]) for i in range(0, len(stream), row_length))
    out = bytearray()
    i = 0
    while i < len(stream):
        value = stream[i]
        n = 1
        while i + n < len(stream) and stream[i + n] == value and n < 256:
            n += 1
        if n >= 3 or (value == ESCAPE and n >= 2):
            out += bytes([ESCAPE, n - 1, value])
        elif value == ESCAPE:
            out += bytes([ESCAPE, 0])
            n = 1
        else:
            out += bytes([value])
            n = 1
        i += n
    return bytes(out)


def raster(depth, rows, width, *, type=RT_STANDARD, palette=None, map_type=None, map_bytes=None,
           padded=True, encoded=False, runs_cross_rows=True, length=None):
    """A whole file. `rows`: per row, what pack_row takes. `palette`: N x 3
    for an equal-rgb colormap; `map_bytes` with `map_type`: a map given as
    raw bytes. `encoded`: byte-run packets (type 2)."""
    height = len(rows)
    stored = [pack_row(row, depth) for row in rows]
    if padded or encoded:
        stored = [pad(row) for row in stored]
    data = b"".join(stored)
    if encoded:
        type = RT_BYTE_ENCODED
        data = byte_run(data, None if runs_cross_rows else len(stored[0]) if stored else None)
    if palette is not None:
        map_type, map_bytes = RMT_EQUAL_RGB, colormap(palette)
    map_type = RMT_NONE if map_type is None else map_type
    map_bytes = map_bytes or b""
    if length is None:
        length = len(data)
    return header(width, height, depth, length, type, map_type, len(map_bytes)) + map_bytes + data
