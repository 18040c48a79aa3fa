# SPDX-License-Identifier: MIT
"""Sun Raster files as lazy Dask collections, as ``dask_image.imread`` gives
other formats:

    import tsraster.dask
    stack = tsraster.dask.imread("scans/*.ras")     # N x H x W (x 3), one chunk a file
    means = stack.mean(axis=(1, 2)).compute()       # files are read by the tasks
    images = tsraster.dask.bag("mixed/*.ras")       # (path, pixels) of files of any size
    shapes = images.map(lambda item: item[1].shape).compute(scheduler="threads")

Shapes and dtypes come from each file's header (and colormap), without
decoding pixels; a chunk is ``tsraster.read(path, mode)`` of its file, run
where the task runs. Paths are made absolute before they go into the graph,
so workers whose working directory differs find them (on a cluster the files
must be on a file system the workers share).
"""

import glob
import os
import struct
import typing

import dask
import dask.array as da
import dask.bag as db
import numpy as np

import tsraster
from tsraster import _tsraster

__all__ = ["imread", "bag"]

PathPattern = typing.Union[str, "os.PathLike[str]", typing.Sequence[typing.Union[str, "os.PathLike[str]"]]]


def _paths(pattern: PathPattern) -> typing.List[str]:
    """Absolute names of the files `pattern` (a glob, or a list of paths) names."""
    if isinstance(pattern, (str, bytes, os.PathLike)):
        text = os.fsdecode(os.fspath(pattern))
        found = sorted(glob.glob(text)) if glob.has_magic(text) else [text]
    else:
        found = [os.fsdecode(os.fspath(p)) for p in pattern]
    if not found:
        raise FileNotFoundError(f"no file matches {os.fsdecode(os.fspath(pattern))!r}")
    return [os.path.abspath(p) for p in found]


def _file_mode(path: str, depth: int) -> str:
    """The mode ``tsraster.read`` gives a 1-, 4- or 8-bit file by default,
    from its header and colormap."""
    with open(path, "rb") as handle:
        header = handle.read(_tsraster.HEADER_SIZE)
        map_type, map_length = struct.unpack(">2I", header[24:32])
        if map_type == _tsraster.RMT_RAW:
            # The module's own palettes: odd colours at 1 bit, 16 greys at 8
            # (no grey ramp); 4-bit files read as 16 greys.
            return "L" if depth == 4 else "P"
        if map_type != _tsraster.RMT_EQUAL_RGB or map_length == 0:
            return "1" if depth == 1 else "L"
        count = map_length // 3
        used = min(count, _tsraster.MAX_COLORS)
        planes = []
        for plane in range(3):
            handle.seek(_tsraster.HEADER_SIZE + plane * count)
            planes.append(np.frombuffer(handle.read(used).ljust(used, b"\0"), np.uint8))
    return tsraster._natural_mode(depth, np.stack(planes, axis=1))


def _layout(path: str, mode: typing.Optional[str], alpha: typing.Optional[bool]) -> typing.Tuple[str, tuple, np.dtype]:
    """(mode, shape, dtype) of ``tsraster.read(path, mode, alpha)``, from the
    header: the file's own mode where `mode` is None (for a 32-bit file with
    ``alpha`` None, its pad bytes are looked at, as read() looks at them,
    until one settles whether they hold alpha)."""
    try:
        header = _tsraster.probe(path)
    except tsraster.Error as error:
        if error.filename is None:
            error.filename = path
        raise
    height, width, depth = header["height"], header["width"], header["depth"]
    if mode is None:
        if depth == 32:
            keeps = tsraster._pad_holds_alpha(path) if alpha is None else alpha
            mode = "RGBA" if keeps else "RGB"
        else:
            mode = "RGB" if depth > 8 else _file_mode(path, depth)
    channels = {"LA": 2, "RGB": 3, "RGBA": 4}.get(mode)
    shape = (height, width) if channels is None else (height, width, channels)
    return mode, shape, np.dtype(np.bool_ if mode == "1" else np.uint8)


def _read_chunk(path: str, mode: str, alpha: typing.Optional[bool]) -> np.ndarray:
    """One file as a chunk of the stack: a leading axis of 1."""
    return np.asarray(tsraster.read(path, mode, alpha=alpha))[None]


def imread(pattern: PathPattern, mode: typing.Optional[str] = None, alpha: typing.Optional[bool] = None) -> da.Array:
    """A lazy N x H x W (x channels) stack of the Sun Raster files `pattern`
    names (a glob such as "scans/*.ras", sorted, or a list of paths), one chunk a file.

    ``mode``, ``alpha``: as for :func:`tsraster.read`; None takes each file's
    own layout (from its header), and the files must agree on it. A "P"
    stack holds the indices (read a file for its palette). Files of another
    shape or layout than the first are refused with a ValueError naming one
    of them: give a ``mode`` that suits all, or use :func:`bag`.
    """
    paths = _paths(pattern)
    layouts = [_layout(path, mode, alpha) for path in paths]
    first = layouts[0]
    for path, layout in zip(paths, layouts):
        if layout != first:
            raise ValueError(f"{path}: {_described(layout)}, where {paths[0]} is {_described(first)}: "
                             "a stack needs files of one shape and layout (tsraster.dask.bag takes any)")
    chosen, shape, dtype = first
    chunks = []
    for path in paths:
        stat = os.stat(path)
        name = "tsraster-read-" + dask.base.tokenize(path, stat.st_mtime_ns, stat.st_size, chosen, alpha)
        delayed = dask.delayed(_read_chunk, name=name, pure=True)(path, chosen, alpha)
        chunks.append(da.from_delayed(delayed, (1,) + shape, dtype=dtype, name=name))
    return da.concatenate(chunks, axis=0)


def _described(layout):
    mode, shape, _ = layout
    return f"{shape[1]} x {shape[0]} in mode {mode}"


def bag(pattern: PathPattern, mode: typing.Optional[str] = None, alpha: typing.Optional[bool] = None) -> db.Bag:
    """A lazy bag of ``(path, pixels)``, one item a file, each
    ``tsraster.read(path, mode, alpha=alpha)`` (by default its own layout,
    so a folder of any sizes and depths): for folders :func:`imread`
    cannot stack. Reads release the GIL: ``compute(scheduler="threads")``
    runs them in parallel without the process pool a bag defaults to."""
    paths = _paths(pattern)
    return db.from_sequence(paths, npartitions=len(paths)).map(_read_item, mode, alpha)


def _read_item(path: str, mode: typing.Optional[str], alpha: typing.Optional[bool]):
    return path, tsraster.read(path, mode, alpha=alpha)
