# SPDX-License-Identifier: MIT
"""Sun Raster images for Python, through the tsraster host library.

    import tsraster
    rgb = tsraster.read("photo.ras")                    # the file's layout: H x W x 3 uint8 for colour
    grey = tsraster.read("photo.ras", "L")              # mode= in Pillow's names
    pixels, palette = tsraster.read("logo.ras", "P")    # H x W indices, N x 3 colours
    tsraster.write("out.ras", rgb, rle=True)            # byte-run encoded
    tsraster.check("cut.ras")                           # ['truncated pixel data: 37 of 200 rows missing']
    tsraster.to_png("photo.ras", "photo.png")           # the PNG `tsras convert` writes

Importing the package also registers a Pillow plug-in for Sun Raster (when
Pillow is installed): see :mod:`tsraster.pillow`.

Paths may be ``str``, ``bytes`` or ``os.PathLike``, whatever their
encoding (they reach the library as the operating system's bytes);
:func:`read`, :func:`info`, :func:`check` and :func:`write` also take binary
file objects (read from or written at their current position), and the
first three a file's contents as bytes (what begins with the Sun Raster
magic or holds a NUL byte, which no file name can, is contents; so is any
``bytearray`` or ``memoryview``). :func:`read` hands contents and a regular
file's object to the library as memory and as a descriptor, and
:func:`write` writes to a file object's descriptor; the rest go through a
temporary in-memory file because the library works on named files.

Every call releases the GIL while the library works, and any number of
threads may call at once.
"""

import contextlib as _contextlib
import dataclasses as _dataclasses
import functools as _functools
import importlib.util as _importlib_util
import io as _io
import os as _os
import shutil as _shutil
import stat as _stat
import tempfile as _tempfile
import typing as _typing
import warnings as _warnings

import numpy as _np

from . import _errors, _tsraster
from ._errors import (
    ChangedError,
    Error,
    FormatError,
    ModuleError,
    OpenError,
    RefusedError,
    TruncatedError,
    WriteError,
)

__version__ = _tsraster.VERSION

# A path: str, bytes or os.PathLike; a source also a binary file object or
# a file's contents.
PathLike = _typing.Union[str, bytes, _os.PathLike]
Source = _typing.Union[PathLike, _typing.BinaryIO, bytearray, memoryview]

__all__ = [
    "Error", "FormatError", "TruncatedError", "OpenError", "WriteError", "RefusedError", "ModuleError", "ChangedError",
    "TruncatedWarning", "Info", "Problems", "PaletteImage", "info", "check", "read", "write", "to_png", "FORMATS",
    "MODES", "EXTENSIONS", "PathLike", "Source",
]

# Formats that read() delivers: one byte a sample, channels in this order.
FORMATS = ("L", "LA", "RGB", "RGBA", "P")
# The modes read() takes, in Pillow's names: FORMATS and "1" (H x W bool).
MODES = ("1",) + FORMATS
# The file extensions of Sun Raster (".ras", ".sun", ...), as the tsras tool
# knows them.
EXTENSIONS = tuple(_tsraster.EXTENSIONS)
_CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
_MODES_BY_CHANNELS = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


class TruncatedWarning(UserWarning):
    """A file read with ``allow_truncated=True`` lacked rows (delivered as zeros)."""


class PaletteImage(_typing.NamedTuple):
    """What ``read(path, "P")`` returns, and ``read(path)`` for a file whose
    colormap is neither black and white nor a grey ramp.

    ``pixels``: H x W uint8 palette indices. ``palette``: N x 3 uint8 colours,
    as many as the file defines; an index at or past N means black.
    ``np.asarray(image)`` is the indices, as for a Pillow "P" image.
    """

    pixels: _np.ndarray
    palette: _np.ndarray

    def __array__(self, dtype=None, copy=None):
        return _np.asarray(self.pixels, dtype=dtype)


@_dataclasses.dataclass(frozen=True)
class Info:
    """A file's header and what the file holds against what it needs.

    The first block comes from the header and the module's probe; the
    second is measured from the file (None where the header does not allow
    it: a header cut short, an unsupported depth, a short colormap).
    ``problems`` lists what :func:`check` would report from the structure,
    ``notes`` what the module assumes of a code no reader knows ("type 4
    (TIFF): pixel data read as plain rows"), which leaves a file sound.
    """

    width: int
    height: int
    depth: int
    depth_supported: bool
    type: int               # ras_type
    type_name: str          # "standard", "byte-encoded", "rgb", ...
    map_type: int
    map_type_name: str      # "none", "equal-rgb", "raw"
    map_length: int         # colormap bytes
    colormap_entries: int   # map_length // 3 for an equal-rgb map
    compression: str        # "None", "Run Length", "Embedded TIFF", "Embedded IFF"
    image_size: int         # bytes at 4-byte aligned rows (the probe's figure)
    header_length: int      # ras_length as stored
    file_size: int
    row_bytes: _typing.Optional[int]
    row_stride: _typing.Optional[int]      # bytes a row takes in the file, pad byte included
    padded: _typing.Optional[bool]
    data_offset: _typing.Optional[int]
    encoded: bool
    rows_present: _typing.Optional[int]
    rows_missing: _typing.Optional[int]
    trailing_bytes: _typing.Optional[int]
    packet_cut: _typing.Optional[bool]     # byte-run data ends inside a packet
    run_past_end: _typing.Optional[int]    # bytes the last run reaches past the last row
    problems: _typing.List[str]
    notes: _typing.List[str]


class Problems(list):
    """What :func:`check` returns: a list of the problems, as `tsras check`
    words them (empty when the file is sound), and in ``notes`` what the
    module assumed of a code no reader knows ("type 4 (TIFF): pixel data
    read as plain rows"), which leaves a file sound."""

    def __init__(self, problems=(), notes=()):
        super().__init__(problems)
        self.notes = list(notes)


# ---- Paths and file objects ---------------------------------------------------------

def _is_file_object(value):
    return hasattr(value, "read") or hasattr(value, "write")


def _is_contents(value):
    """Whether `value` is a file's contents rather than its name."""
    if isinstance(value, bytes):
        return value.startswith(_tsraster.MAGIC) or b"\0" in value
    return isinstance(value, (bytearray, memoryview))


def _is_path(value):
    return not (_is_file_object(value) or _is_contents(value))


def _shown_name(source):
    """How messages name a source that is no path: a file object by its
    name, where it has one."""
    if _is_contents(source):
        return "<bytes>"
    name = getattr(source, "name", None)
    return _os.fsdecode(name) if isinstance(name, (str, bytes)) else "<file object>"


@_contextlib.contextmanager
def _scratch_file(shown_name):
    """A named read-write file for the library, gone afterwards: (path,
    file). Messages of errors raised meanwhile name `shown_name` instead."""
    with _contextlib.ExitStack() as stack:
        if hasattr(_os, "memfd_create") and _os.path.isdir("/proc/self/fd"):
            fd = _os.memfd_create("tsraster", _os.MFD_CLOEXEC)
            handle = stack.enter_context(open(fd, "w+b"))
            path = f"/proc/self/fd/{fd}"
        else:
            handle = stack.enter_context(_tempfile.NamedTemporaryFile(prefix="tsraster-", suffix=".ras"))
            path = handle.name
        try:
            yield path, handle
        except Error as error:
            error.message = error.message.replace(path, shown_name)
            if error.errno is None:
                error.args = (error.message,)  # what repr() and pickling show
            raise


@_contextlib.contextmanager
def _input_path(source):
    """The name the library reads `source` by: a path as the operating
    system's bytes, or a scratch file holding what a file object or
    contents hold."""
    if _is_path(source):
        yield _os.fsencode(source)
        return
    with _scratch_file(_shown_name(source)) as (path, handle):
        if _is_contents(source):
            handle.write(source)
        elif isinstance(source, _io.BytesIO):
            handle.write(source.getbuffer()[source.tell():])
            source.seek(0, _io.SEEK_END)
        else:
            _shutil.copyfileobj(source, handle)
        handle.flush()
        yield path


@_contextlib.contextmanager
def _output_path(target):
    if not _is_file_object(target):
        yield _os.fsencode(target)
        return
    with _scratch_file(_shown_name(target)) as (path, handle):
        yield path
        handle.seek(0)
        _shutil.copyfileobj(handle, target)


def _descriptor(value, regular=False):
    """The descriptor under a file object (only a regular file's when
    `regular`), or None."""
    try:
        fd = value.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both
        return None
    if regular and not _stat.S_ISREG(_os.fstat(fd).st_mode):
        return None
    return fd


@_contextlib.contextmanager
def _read_source(source):
    """What the library reads `source` from: a path as the operating
    system's bytes; contents, or a BytesIO's from its position, as a
    memoryview; the descriptor of a regular file's object, at the object's
    position; a scratch file for any other file object. A file object is
    read to its end."""
    if _is_contents(source):
        view = memoryview(source)
        with (view if view.c_contiguous else memoryview(view.tobytes())) as whole, whole.cast("B") as flat:
            yield flat
        return
    if isinstance(source, _io.BytesIO):
        with source.getbuffer() as whole, whole[source.tell():] as rest:
            yield rest
        source.seek(0, _io.SEEK_END)
        return
    fd = _descriptor(source, regular=True) if _is_file_object(source) else None
    if fd is not None:
        _os.lseek(fd, source.tell(), _os.SEEK_SET)
        yield fd
        source.seek(0, _io.SEEK_END)
        return
    with _input_path(source) as path:
        yield path


@_contextlib.contextmanager
def _write_target(target):
    """What the library writes `target` to: a path as the operating
    system's bytes; a file object's descriptor at the object's position
    (the object moved past what is written); a scratch file copied into a
    file object without one."""
    fd = _descriptor(target) if _is_file_object(target) else None
    if fd is None:
        with _output_path(target) as path:
            yield path
        return
    target.flush()
    seekable = target.seekable()
    if seekable:
        _os.lseek(fd, target.tell(), _os.SEEK_SET)
    yield fd
    if seekable:
        target.seek(_os.lseek(fd, 0, _os.SEEK_CUR))


def _names_file(function):
    """Errors of `function` carry its first argument, a path, as their filename."""
    @_functools.wraps(function)
    def call(target, *args, **kwargs):
        try:
            return function(target, *args, **kwargs)
        except Error as error:
            if error.filename is None and _is_path(target):
                error.filename = _os.fsdecode(target)
            raise
    return call


# ---- Describing and checking ------------------------------------------------------

@_names_file
def info(source: Source) -> Info:
    """Describe a Sun Raster file (an :class:`Info`).

    Raises :class:`FormatError` for a file that is not Sun Raster and
    :class:`OpenError` for one that cannot be opened.
    """
    with _input_path(source) as path:
        m = _tsraster.measure(path)
        probed = _tsraster.probe(path)  # raises for a file that is not Sun Raster
        if not m["magic"]:
            raise FormatError(f"'{_os.fsdecode(path)}': not a Sun Raster file", _errors.FORMAT)
    measured = m["header_complete"] and m["depth_supported"] and not m["colormap_short"]

    def known(key):
        return m[key] if measured else None

    return Info(
        width=m["width"], height=m["height"], depth=m["depth"], depth_supported=m["depth_supported"],
        type=m["type"], type_name=m["type_name"], map_type=m["map_type"], map_type_name=m["map_type_name"],
        map_length=m["map_length"], colormap_entries=m["colormap_entries"],
        compression=probed["compression"], image_size=probed["image_size"], header_length=m["length"],
        file_size=m["file_size"], row_bytes=known("row_bytes"), row_stride=known("row_stride"),
        padded=known("padded"), data_offset=known("data_offset"), encoded=m["encoded"],
        rows_present=known("rows_complete"), rows_missing=known("rows_missing"),
        trailing_bytes=known("trailing_bytes"),
        packet_cut=m["packet_cut"] if measured and m["encoded"] else None,
        run_past_end=m["run_past_end"] if measured and m["encoded"] else None,
        problems=list(m["problems"]), notes=list(m["notes"]),
    )


@_names_file
def check(source: Source) -> "Problems":
    """The problems of a file, as `tsras check` words them; empty when sound
    (a :class:`Problems`, whose ``notes`` say what was assumed of a code).

    Every row is read through the module, as the tool does. Raises
    :class:`OpenError` for a file that cannot be opened.
    """
    with _input_path(source) as path:
        found = _tsraster.check(path)
    return Problems([text for text, meaning in found if meaning != "note"],
                    [text for text, meaning in found if meaning == "note"])


# ---- Reading --------------------------------------------------------------------

def _max_output(max_output):
    """``max_output`` as the library takes it: 0 for the default bound."""
    if max_output is None:
        return 0
    if int(max_output) < 1:
        raise ValueError("max_output must be 1 or more bytes (None: the default bound)")
    return int(max_output)


def _unpack(rows, bits, width):
    """H x W uint8 samples of packed rows (H x row bytes) of 1, 4 or 8 bits."""
    if bits == 8:
        return rows
    if bits == 1:
        return _np.unpackbits(rows, axis=1, count=width)
    samples = _np.empty((rows.shape[0], width), _np.uint8)
    _np.right_shift(rows[:, : (width + 1) // 2], 4, out=samples[:, 0::2])
    _np.bitwise_and(rows[:, : width // 2], 0x0F, out=samples[:, 1::2])
    return samples


def _grey_ramp(bits):
    """The 2^bits greys from black to white, N x 3."""
    top = (1 << bits) - 1
    return _np.repeat(_np.arange(top + 1, dtype=_np.uint32) * 255 // top, 3).reshape(-1, 3).astype(_np.uint8)


def _natural_mode(bits, palette):
    """The mode read() gives by default to indices of ``bits`` (1, 4 or 8)
    into ``palette`` (N x 3; indices past it are black): "1" for 1 bit in
    black and white, "L" for the grey ramp of the depth, "P" otherwise."""
    entries = _np.zeros((1 << bits, 3), _np.uint8)
    used = _np.asarray(palette, _np.uint8)[: len(entries)]
    entries[: len(used)] = used
    if bits == 1 and _np.isin(entries, (0, 255)).all() and (entries == entries[:, :1]).all():
        return "1"
    return "L" if _np.array_equal(entries, _grey_ramp(bits)) else "P"


def _natural(rows, palette, facts, width):
    """The file's own layout of native rows: (mode, pixels or PaletteImage)."""
    kind, bits = facts["kind"], facts["bits"]
    if kind in _CHANNELS:
        channels = _CHANNELS[kind]
        pixels = rows.reshape(rows.shape[0], width, channels) if channels > 1 else _unpack(rows, bits, width)
        if kind == "L" and bits < 8:
            pixels *= 255 // ((1 << bits) - 1)  # 16 levels at 4 bits: the grey ramp
        return kind, pixels
    mode = _natural_mode(bits, palette)
    if mode == "1":
        # Only black and white: True where the index's entry is white,
        # computed on the packed rows so no second image-sized array is made.
        white = [len(palette) > i and palette[i, 0] == 255 for i in range(2)]
        if white[0] == white[1]:
            return mode, _np.full((rows.shape[0], width), white[0], _np.bool_)
        if white[0]:
            _np.invert(rows, out=rows)
        return mode, _unpack(rows, 1, width).view(_np.bool_)
    indices = _unpack(rows, bits, width)
    if mode == "L":
        if bits < 8:
            indices *= 255 // ((1 << bits) - 1)
        return mode, indices
    return mode, PaletteImage(indices, palette)


@_names_file
def read(source: Source, mode: _typing.Optional[str] = None, alpha: _typing.Optional[bool] = None,
         allow_truncated: bool = False, max_output: _typing.Optional[int] = None, *,
         format: _typing.Optional[str] = None) -> _typing.Union[_np.ndarray, PaletteImage]:
    """Read a Sun Raster file into a numpy array.

    ``mode`` (Pillow's names): None (the default) gives the file's own
    layout, as ``np.asarray(PIL.Image.open(path))`` does: a 1-bit file in
    black and white as H x W bool (True is white), grey (no colormap, or the
    grey ramp of its depth) as H x W uint8, another colormap as a
    :class:`PaletteImage` (H x W indices and the palette), 24- and 32-bit
    files as H x W x 3 RGB (H x W x 4 RGBA where the pad byte is alpha, as
    ``alpha`` says).
    "RGB" (H x W x 3), "RGBA" (H x W x 4), "L" (H x W grey, colour turned
    grey with the weights of Pillow's convert("L")), "LA" (H x W x 2), "1"
    (H x W bool: grey at 128 or above is white, as Pillow's convert("1",
    dither=NONE)) and "P" (a :class:`PaletteImage`; refused for 24- and
    32-bit files, which have none) convert any file to that layout.
    ``format=`` is the former name of ``mode`` (deprecated).

    ``alpha``: what the pad byte of a 32-bit file becomes in "RGBA" and
    "LA". None (the default) leaves it to the file: alpha unless the pad
    byte is 0 in every pixel or 255 in every pixel (the fills of writers
    without alpha), which the library reads the pad bytes for first; True
    keeps it as alpha whatever its values; False drops it (alpha 255). The
    choice is this call's alone.

    ``allow_truncated``: read a file cut short, its missing rows as zeros,
    with a :class:`TruncatedWarning`; otherwise such a file raises
    :class:`TruncatedError` with the message `tsras check` prints.
    ``max_output``: with ``allow_truncated``, the most bytes of zero rows
    filled in for the rows the file lacks, counted in the layout read (for
    the default mode, the rows as the file lays them out; None: 4 times the
    bytes of the rows present, at least 1 GiB); a file that needs more raises
    :class:`TruncatedError` before anything is allocated for it.
    """
    if format is not None:
        if mode is not None:
            raise TypeError("read() takes mode= or its former name format=, not both")
        _warnings.warn("read(format=...) is deprecated: the layout is mode= (Pillow's names)", DeprecationWarning,
                      stacklevel=3)
        mode = format
    if mode is not None and mode not in MODES:
        raise ValueError(f"unknown mode {mode!r}: use one of {', '.join(MODES)}, or None for the file's own")
    shown = _os.fsdecode(source) if _is_path(source) else _shown_name(source)
    with _read_source(source) as read_from:
        pixels, palette, facts = _tsraster.read(read_from, "L" if mode == "1" else mode, _pad_choice(alpha),
                                                bool(allow_truncated), _max_output(max_output),
                                                name=_os.fsencode(shown))
    if facts["rows_missing"]:
        _warnings.warn(f"{shown}: {facts['damage']}", TruncatedWarning, stacklevel=3)
    if mode is None:
        return _natural(pixels, palette, facts, facts["width"])[1]
    if mode == "1":
        return pixels >= 128
    if mode == "P":
        return PaletteImage(pixels, palette)
    return pixels


def _pad_choice(alpha):
    """None (the file decides), True or False, for the extension."""
    return None if alpha is None else bool(alpha)


def _pad_holds_alpha(source):
    """Whether the pad bytes of a 32-bit file hold alpha, as ``read(...,
    alpha=None)`` decides (False for other depths). A file object is read
    from its current position."""
    with _input_path(source) as path:
        return _tsraster.pad_holds_alpha(path)


# ---- Writing --------------------------------------------------------------------

def _palette_array(palette):
    entries = _np.asarray(palette)
    if entries.size and entries.dtype.kind not in "iu":
        raise TypeError(f"palette values must be integers 0 to 255, not {entries.dtype}")
    if entries.size and (entries.min() < 0 or entries.max() > 255):
        bad = entries.min() if entries.min() < 0 else entries.max()
        raise ValueError(f"palette values must be 0 to 255, not {bad}")
    entries = entries.astype(_np.uint8)
    if entries.ndim == 1:
        if entries.size % 3:
            raise ValueError("a flat palette needs 3 values an entry (R, G, B, R, G, B, ...)")
        entries = entries.reshape(-1, 3)
    if entries.ndim != 2 or entries.shape[1] not in (3, 4):
        raise ValueError("the palette must be N x 3 (RGB) or N x 4 (RGBA)")
    return _np.ascontiguousarray(entries)


def _pillow_rows(image, row_bytes):
    """A callable that returns the next rows of a Pillow image as bytes, a
    few tens of KiB at a time: what image.tobytes() gives, without the
    whole image in one buffer."""
    from PIL import Image
    image.load()
    encoder = Image._getencoder(image.mode, "raw", image.mode)
    encoder.setimage(image.im)
    size = max(1, 65536 // max(row_bytes, 1)) * row_bytes

    def next_rows():
        _, status, chunk = encoder.encode(size)
        if status < 0:
            raise RuntimeError(f"encoder error {status} reading the image's rows")
        return chunk
    return next_rows


def _from_pillow(image):
    """(kind, bits, width, height, data, palette) of a Pillow image; data
    is a callable that returns the next rows (see _pillow_rows)."""
    mode = image.mode
    width, height = image.size
    if mode == "1":
        return "L", 1, width, height, _pillow_rows(image, (width + 7) // 8), None
    if mode in _CHANNELS:
        return mode, 8, width, height, _pillow_rows(image, width * _CHANNELS[mode]), None
    if mode == "P":
        raw_mode = "RGBA" if image.palette is not None and image.palette.mode == "RGBA" else "RGB"
        colours = _np.frombuffer(bytes(image.getpalette(raw_mode) or b""), dtype=_np.uint8)
        colours = colours.reshape(-1, len(raw_mode))
        transparency = image.info.get("transparency")
        if transparency is not None and raw_mode == "RGB":
            alpha = _np.full((len(colours), 1), 255, dtype=_np.uint8)
            if isinstance(transparency, int):
                if transparency < len(colours):
                    alpha[transparency] = 0
            else:
                levels = _np.frombuffer(bytes(transparency), dtype=_np.uint8)[: len(colours)]
                alpha[: len(levels), 0] = levels
            colours = _np.hstack([colours, alpha])
        return "P", 8, width, height, _pillow_rows(image, width), colours
    raise RefusedError(f"cannot write mode {mode} as Sun Raster (convert to 1, L, LA, P, RGB or RGBA first)",
                       _errors.ARGUMENT)


def _from_array(image, mode, palette):
    """(kind, bits, width, height, data, palette) of an array."""
    pixels = _np.asarray(image)
    if pixels.dtype == _np.bool_:
        if pixels.ndim != 2 or mode not in (None, "1"):
            raise ValueError("a boolean array is a black-and-white image: H x W, True is white")
        height, width = pixels.shape
        return "L", 1, width, height, _np.packbits(pixels, axis=1), None
    if pixels.dtype != _np.uint8:
        raise TypeError(f"pixels must be uint8 (or bool for black and white), not {pixels.dtype}")
    if pixels.ndim == 2:
        inferred = "P" if palette is not None else "L"
    elif pixels.ndim == 3 and pixels.shape[2] in _MODES_BY_CHANNELS:
        inferred = _MODES_BY_CHANNELS[pixels.shape[2]]
    else:
        raise ValueError(f"cannot tell the mode of an array of shape {pixels.shape}: "
                         "H x W (grey or palette), or H x W x 1, 2, 3 or 4")
    mode = mode or inferred
    if mode == "1":
        if pixels.ndim != 2:
            raise ValueError("mode 1 needs an H x W array")
        height, width = pixels.shape
        return "L", 1, width, height, _np.packbits(pixels != 0, axis=1), None
    if mode not in FORMATS:
        raise ValueError(f"unknown mode {mode!r}: use 1, L, LA, RGB, RGBA or P")
    channels = 1 if mode == "P" else _CHANNELS[mode]
    if (pixels.shape[2] if pixels.ndim == 3 else 1) != channels:
        raise ValueError(f"mode {mode} needs {channels} channel(s); the array has shape {pixels.shape}")
    if mode == "P" and palette is None:
        raise ValueError("mode P needs a palette")
    if mode != "P" and palette is not None:
        raise ValueError(f"a palette goes with mode P, not {mode}")
    height, width = pixels.shape[:2]
    return mode, 8, width, height, _np.ascontiguousarray(pixels), None if palette is None else _palette_array(palette)


def _is_pillow_image(value):
    return hasattr(value, "im") and hasattr(value, "mode") and hasattr(value, "getpalette")


@_names_file
def write(target: _typing.Union[PathLike, _typing.BinaryIO], image: _typing.Any, depth: _typing.Optional[int] = None,
          rle: bool = False, *, mode: _typing.Optional[str] = None, palette: _typing.Optional[_typing.Any] = None) -> None:
    """Write a Sun Raster file.

    ``image``: a Pillow image (modes 1, L, LA, P, RGB, RGBA), or a uint8
    array whose mode follows from its shape: H x W grey ("L", or "P" with a
    ``palette``), H x W x 1, 2, 3, 4 for L, LA, RGB, RGBA; a bool H x W array
    is black and white (True is white). ``mode`` names it explicitly ("1"
    turns an H x W array into black and white, nonzero is white).
    ``palette``: N x 3 (or N x 4 with alpha) uint8, or a flat R, G, B list.

    ``depth``: None picks the smallest that keeps every pixel (black and
    white 1 bit; 1- and 2-colour palettes 1 bit; other palettes and grey 8
    bits with a colormap; RGB 24; anything with alpha 32, alpha in the pad
    byte). 1, 4, 8, 24 or 32 asks for that depth, and raises
    :class:`RefusedError` where a pixel would change. ``rle``: byte-run
    encoded (type 2) instead of plain rows.
    """
    if _is_pillow_image(image):
        if mode is not None or palette is not None:
            raise ValueError("mode and palette come from the Pillow image itself")
        kind, bits, width, height, data, colours = _from_pillow(image)
    else:
        kind, bits, width, height, data, colours = _from_array(image, mode, palette)
    bounded = True
    if depth is not None:
        depth = int(depth)
    if colours is not None:
        if callable(data):
            used = image.getextrema()[1] + 1 if width and height else 0
        else:
            used = int(data.max()) + 1 if data.size else 0
        bounded = used <= len(colours)
        if depth is not None and bounded:
            # A depth asked for is judged by the entries the pixels use, not
            # by the padding after them (Pillow's quantize() leaves 256).
            colours = colours[:max(used, 1)]
    with _write_target(target) as write_to:
        _tsraster.write(write_to, kind, width, height, bits, data, colours, bounded, depth, bool(rle),
                        name=_os.fsencode(_shown_name(target)) if _is_file_object(target) else b"")


# ---- PNG --------------------------------------------------------------------------

def to_png(source: PathLike, target: PathLike, alpha: _typing.Optional[bool] = None, allow_truncated: bool = False,
           compression: int = 6, threads: _typing.Optional[int] = None,
           max_output: _typing.Optional[int] = None) -> None:
    """Convert a Sun Raster file to PNG, byte for byte as `tsras convert` does.

    Palette images stay palette PNGs at their depth (a black-and-white file
    becomes 1-bit grey, a grey-ramp palette grey), 24- and 32-bit files RGB,
    or RGBA with a 32-bit file's pad byte as alpha (``alpha`` as for
    :func:`read`: None as the file's pad bytes say, True, False), as
    ``tsras convert`` with no option, ``--alpha``, ``--no-alpha``.
    ``compression`` is the zlib level.
    ``threads`` compress the image in bands (default: one a core), as
    ``tsras convert --threads`` does; 1 writes it through libpng row by row
    instead. The pixels are the same either way, and the bytes for any
    number but 1. ``max_output`` bounds the zero rows ``allow_truncated``
    fills in, as for :func:`read` (counted in the rows as the file lays them
    out, uncompressed), as ``tsras convert --max-output`` does.
    The target is put in place only on success; a KeyboardInterrupt (or
    another exception a signal handler raises) stops the conversion between
    rows and leaves none. Paths only.
    """
    if threads is None:
        threads = 0
    elif int(threads) < 1:
        raise ValueError("threads must be 1 or more")
    try:
        facts = _tsraster.to_png(_os.fsencode(source), _os.fsencode(target), _pad_choice(alpha), bool(allow_truncated),
                                 _max_output(max_output), int(compression), int(threads))
    except Error as error:
        # A WriteError is the target's; any other failure the source's.
        error.filename = _os.fsdecode(target if isinstance(error, WriteError) else source)
        raise
    if facts["rows_missing"]:
        _warnings.warn(f"{_os.fsdecode(source)}: {facts['damage']}", TruncatedWarning, stacklevel=2)


# Pillow is optional; with it, the plug-in is registered on import.
if _importlib_util.find_spec("PIL") is not None:
    from . import pillow as _pillow  # noqa: E402,F401
