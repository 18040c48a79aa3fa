# SPDX-License-Identifier: MIT
"""A Pillow plug-in for Sun Raster, reading and writing through tsraster.

Importing :mod:`tsraster` imports this module, which registers the plug-in
under Pillow's own format id, "SUN", in place of Pillow's reader:

    import tsraster, PIL.Image
    im = PIL.Image.open("photo.ras")     # or a binary file object, io.BytesIO
    im.save("copy.ras", rle=True)        # modes 1, L, LA, P, RGB, RGBA

Opened images take their mode from the file: 1-bit without colormap "1";
4- and 8-bit without colormap "L" (a 4-bit file reads as 16 greys), and so
with a colormap that is the grey ramp of the depth (as grey images are
written); with another colormap (or a raw map, which gives the module's own
palette) "P", its palette padded with black to 2^depth entries, as indices
past a colormap read black; 24-bit "RGB"; 32-bit "RGBA" with the pad byte
as alpha, unless the pad byte is 0 in every pixel or 255 in every pixel (the
fills of writers without alpha): then "RGB". To tell, opening a 32-bit file
reads its pad bytes up to the first that settles it (a file with alpha
usually within its first pixels, one without to its end).

Per image, before it is loaded, ``draft`` (Pillow's way of choosing how an
opened file decodes) sets what the pad byte of a 32-bit file becomes:

    im = PIL.Image.open("overlay.im32")
    im.draft("RGBA", None)               # the pad byte as alpha, whatever it holds
    im.draft("RGB", None)                # dropped

It changes that image alone; other modes, other depths and images already
loaded are left as they are (draft then returns None). A file cut
short raises OSError on load unless ``PIL.ImageFile.LOAD_TRUNCATED_IMAGES``
is set; then its missing rows are black (a colormap cut short raises on
open, as the image's mode depends on it). A header word past the 16 bits the
module reads (a width of 70000, say) raises :class:`tsraster.FormatError` on
open, whatever the setting.

The pixels are decoded by the decoder registered as "tsraster", from the
file ``Image.open`` opened (the same file even if it has been renamed,
replaced or removed since), or from the bytes ``PIL.ImageFile.Parser`` is
fed. ``verify()`` reads every row as ``tsraster.check`` does and raises
:class:`tsraster.TruncatedError` or :class:`tsraster.FormatError` for the
first problem found (trailing data is none).

Save options: ``rle=True`` (byte-run encoded), ``depth=1|4|8|24|32``
(refused where a pixel would change; the default is the smallest that keeps
every pixel).

Pillow's own reader stays importable as ``PIL.SunImagePlugin.SunImageFile``.
It is imported before this plug-in registers, so that a later
``Image.init()``, which imports every plug-in Pillow has, finds it imported
already and does not register it again over this one.
"""

import contextlib
import io
import os
import stat
import struct
import sys

from PIL import Image, ImageFile, ImagePalette

try:
    from PIL import SunImagePlugin as _pillow_sun  # noqa: F401  (see above)
except ImportError:
    _pillow_sun = None

import tsraster
from tsraster import _tsraster

# The name of the decoder the tiles ask for.
_DECODER = "tsraster"
# About what a load hands Pillow's unpacker at a time: rows that stay in the cache.
_CHUNK_BYTES = 256 * 1024

# The format's facts, as the library states them.
_MAGIC = _tsraster.MAGIC
_HEADER_SIZE = _tsraster.HEADER_SIZE
_MAX_COLORS = _tsraster.MAX_COLORS
_RT_BYTE_ENCODED = _tsraster.RT_BYTE_ENCODED
_RMT_EQUAL_RGB = _tsraster.RMT_EQUAL_RGB
_RMT_RAW = _tsraster.RMT_RAW
EXTENSIONS = list(tsraster.EXTENSIONS)


def _accept(prefix):
    return prefix[:4] == _MAGIC


def _padded_palette(colours, depth):
    """R, G, B bytes of 2^depth entries: `colours` (bytes), then black."""
    entries = 1 << depth
    return bytes(colours[: 3 * entries]).ljust(3 * entries, b"\0")


def _grey_ramp(depth):
    """R, G, B bytes of the 2^depth greys from black to white."""
    top = (1 << depth) - 1
    return bytes(level * 255 // top for level in range(top + 1) for _ in range(3))


class SunRasterImageFile(ImageFile.ImageFile):
    format = "SUN"
    format_description = "Sun Raster (tsraster)"

    def _open(self):
        header = self.fp.read(_HEADER_SIZE)
        if len(header) < _HEADER_SIZE or not _accept(header):
            raise SyntaxError("not a Sun Raster file")
        # A word past the 16 bits the module reads would give another image:
        # refused as a read refuses it, in the library's words.
        wide = _tsraster.wide_fields(header)
        if wide:
            raise tsraster.FormatError(wide[0], _tsraster.FORMAT)
        width, height, depth, _, ras_type, map_type, map_length = struct.unpack(">7I", header[4:_HEADER_SIZE])
        self._size = (width, height)
        self._depth = depth
        self._read_format = "P"
        if depth in (24, 32):
            alpha = depth == 32 and self._pad_holds_alpha()
            self.mode = self._read_format = self._raw_mode = "RGBA" if alpha else "RGB"
        elif depth in (1, 4, 8):
            self._raw_mode = "P"
            colours = None
            if map_type == _RMT_EQUAL_RGB and map_length > 0:
                colours = _padded_palette(self._colormap(map_length, header), depth)
            elif map_type == _RMT_RAW and depth != 4:
                # The module's own palettes for a raw map: two odd colours
                # at 1 bit, 16 greys at 8.
                colours = bytes(range(6)) if depth == 1 else bytes(17 * (i // 3) for i in range(48))
                colours = _padded_palette(colours, depth)
            if colours is not None and colours != _grey_ramp(depth):
                self.mode = "P"
                self.palette = ImagePalette.raw("RGB", colours)
            else:
                # Without colormap, 1 bit: 0 is white, 1 black; 4 bits: 16
                # greys; 8 bits: 256. A colormap that is the grey ramp of
                # its depth (what grey images are written with) reads grey.
                self.mode = "1" if depth == 1 else "L"
                self._read_format = "L"
                self._raw_mode = "1;8" if depth == 1 else "L"
        else:
            raise SyntaxError(f"Sun Raster depth {depth} is not supported")
        self.info["compression"] = "rle" if ras_type == _RT_BYTE_ENCODED else "raw"
        self._set_tile()

    def _set_tile(self):
        alpha = self._read_format == "RGBA"
        self.tile = [(_DECODER, (0, 0) + self.size, 0, (self._read_format, self._raw_mode, self._depth, alpha))]

    def _pad_holds_alpha(self):
        """Whether the pad bytes of this 32-bit file hold alpha, as the library
        reads them. A file cut short whose rows there have one fill raises
        TruncatedError, in check's words, unless LOAD_TRUNCATED_IMAGES is set:
        the rows it lacks could hold alpha. (For ImageFile.Parser, whose first
        tries open the bytes that have come so far, the error means "not
        yet".)"""
        position = self.fp.tell()
        try:
            with _library_path(self.fp, self.filename) as path:
                if _tsraster.pad_holds_alpha(path):
                    return True
                damage = _tsraster.measure(path)["damage"]
        finally:
            self.fp.seek(position)
        if damage and not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise tsraster.TruncatedError(damage, _tsraster.READ)
        return False

    def draft(self, mode, size):
        """Before load(), a 32-bit file's pad byte: "RGBA" keeps it as alpha,
        "RGB" drops it. Returns (mode, box) when that changed the image's
        mode, else None; the size is not reduced."""
        if self._depth != 32 or not self.tile or mode not in ("RGB", "RGBA") or mode == self.mode:
            return None
        self.mode = self._read_format = self._raw_mode = mode
        self._set_tile()
        return self.mode, (0, 0) + self.size

    def _colormap(self, map_length, header):
        """The colormap's first _MAX_COLORS (256) entries as R, G, B bytes.

        A colormap cut short raises TruncatedError, in check's words, unless
        LOAD_TRUNCATED_IMAGES is set: then what is missing is black. (For
        ImageFile.Parser, whose first tries open the bytes that have come so
        far, the error means "not yet".)
        """
        self.fp.seek(_HEADER_SIZE)
        stored = self.fp.read(map_length)
        if len(stored) < map_length and not ImageFile.LOAD_TRUNCATED_IMAGES:
            raise tsraster.TruncatedError(tsraster.info(header + stored).problems[0], _tsraster.READ)
        count = map_length // 3
        used = min(count, _MAX_COLORS)
        planes = [stored[plane * count:plane * count + used].ljust(used, b"\0") for plane in range(3)]
        return bytes(b for entry in zip(*planes) for b in entry)

    def verify(self):
        """Reads every row, as tsraster.check does; raises for the first
        problem that is not harmless (trailing data is)."""
        if self.fp is None:
            raise RuntimeError("verify must be called directly after open")
        try:
            with _library_path(self.fp, self.filename) as path:
                problems = _tsraster.check(path)
        finally:
            if self._exclusive_fp:
                self.fp.close()
            self.fp = None
        for text, meaning in problems:
            if meaning == "damage":
                raise tsraster.TruncatedError(text, _tsraster.READ, filename=self.filename or None)
            if meaning == "failure":
                raise tsraster.FormatError(text, _tsraster.FORMAT, filename=self.filename or None)


@contextlib.contextmanager
def _library_path(fp, filename):
    """The name the library reads the file `fp` by: for a regular file, its
    descriptor's name in /proc/self/fd, which reaches the file opened even if
    renamed or removed since; otherwise a scratch copy of its bytes. Errors
    raised meanwhile name `filename` (or the file object) instead."""
    try:
        fd = fp.fileno()
        regular = stat.S_ISREG(os.fstat(fd).st_mode) and os.path.isdir("/proc/self/fd")
    except (AttributeError, OSError, io.UnsupportedOperation):
        regular = False
    if not regular:
        fp.seek(0)
        with tsraster._input_path(fp.read()) as path:
            yield path
        return
    path = f"/proc/self/fd/{fd}"
    try:
        yield path
    except tsraster.Error as error:
        named = isinstance(filename, (str, bytes)) and filename
        error.message = error.message.replace(path, os.fsdecode(filename) if named else tsraster._shown_name(fp))
        raise


class SunRasterDecoder(ImageFile.PyDecoder):
    """Decodes a whole file through the library into the image.

    ImageFile.load() hands over the file Image.open opened (pulls_fd); the
    library reads that file. ImageFile.Parser instead calls decode() with
    all the bytes fed so far (none are taken until the end): the image is
    decoded once they hold every row, or when a call brings nothing new,
    which is how Parser.close() says the data has ended.

    Arguments (the tile's): the format the library delivers, the raw mode
    that loads it into the image, the file's depth, whether the pad byte is
    alpha.
    """

    _pulls_fd = True

    def init(self, args):
        self._format, self._raw_mode, self._depth, self._alpha = args
        self._seen = -1     # bytes Parser gave at the last call
        self._measured = 0  # and when they were last measured

    def decode(self, buffer):
        if self.fd is not None:
            with _library_path(self.fd, getattr(self.fd, "name", None)) as path:
                self._deliver(path)
            return -1, 0
        ended = len(buffer) == self._seen
        self._seen = len(buffer)
        if not ended and len(buffer) < self._measured * 3 // 2:
            return 0, 0  # measured again once half as much again has come: linear work
        self._measured = len(buffer)
        data = bytes(buffer)
        if not ended:
            facts = tsraster.info(data)
            if facts.rows_missing != 0 or facts.packet_cut:  # None: not even the colormap yet
                return 0, 0
        with tsraster._input_path(data) as path:
            self._deliver(path)
        return -1, 0

    def _deliver(self, path):
        # The rows go to Pillow's unpacker as the library reads them, a
        # chunk of rows at a time, with no image-sized buffer between.
        unpacker = Image._getdecoder(self.mode, "raw", self._raw_mode)
        unpacker.setimage(self.im, self.state.extents())
        done = [False]

        def take(rows):
            consumed, error = unpacker.decode(rows)
            if error < 0:
                raise ValueError("cannot decode image data")
            done[0] = consumed < 0

        # max_output 0: the library's default bound on the zero rows a cut file gets.
        colours, facts = _tsraster.read_chunks(path, self._format, self._alpha, ImageFile.LOAD_TRUNCATED_IMAGES, 0,
                                               take, _CHUNK_BYTES)
        if not done[0] and facts["width"] and facts["height"]:
            raise ValueError("not enough image data")
        if colours is not None:
            # The library's palette is the one the indices refer to.
            self.im.putpalette("RGB", _padded_palette(colours.tobytes(), self._depth))


def _opened_for_save(fp):
    """Whether Image.save opened `fp` itself, for the file name it was given
    (its local open_fp): then the file is written by that name, as
    tsraster.write(path) writes (no scratch copy), and Pillow closes `fp`
    after. A file object the caller passed is written through its descriptor
    at its position instead."""
    frame = sys._getframe(2)  # Image.save, which called _save
    return (frame.f_globals.get("__name__") == Image.__name__ and frame.f_code.co_name == "save"
            and frame.f_locals.get("open_fp") is True and frame.f_locals.get("fp") is fp)


def _save(im, fp, filename):
    options = im.encoderinfo
    target = filename if filename and isinstance(filename, (str, bytes)) and _opened_for_save(fp) else fp
    tsraster.write(target, im, depth=options.get("depth"), rle=bool(options.get("rle", False)))


Image.register_open(SunRasterImageFile.format, SunRasterImageFile, _accept)
Image.register_decoder(_DECODER, SunRasterDecoder)
Image.register_save(SunRasterImageFile.format, _save)
Image.register_extensions(SunRasterImageFile.format, EXTENSIONS)
Image.register_mime(SunRasterImageFile.format, "image/x-sun-raster")
# register_open appends the id again after Pillow's own: one entry is enough.
Image.ID[:] = list(dict.fromkeys(Image.ID))
