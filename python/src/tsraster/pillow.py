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
past a colormap read black; 24- and 32-bit "RGB". Set ``SunRasterImageFile.keep_alpha =
True`` to open 32-bit files as "RGBA" with the pad byte as alpha. A file cut
short raises OSError on load unless ``PIL.ImageFile.LOAD_TRUNCATED_IMAGES``
is set; then its missing rows are black. A header word past the 16 bits the
module reads (a width of 70000, say) raises :class:`tsraster.FormatError` on
open, whatever the setting.

Save options: ``rle=True`` (byte-run encoded), ``depth=1|4|8|24|32``
(refused where a pixel would change; the default is the smallest that keeps
every pixel).

Pillow's own reader stays importable as ``PIL.SunImagePlugin.SunImageFile``.
It is imported before this plug-in registers, so that a later
``Image.init()``, which imports every plug-in Pillow has, finds it imported
already and does not register it again over this one.
"""

import struct
import warnings

from PIL import Image, ImageFile, ImagePalette

try:
    from PIL import SunImagePlugin as _pillow_sun  # noqa: F401  (see above)
except ImportError:
    _pillow_sun = None

import tsraster
from tsraster import _tsraster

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
    # 32-bit files: open as RGBA with the pad byte as alpha.
    keep_alpha = False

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
            alpha = depth == 32 and self.keep_alpha
            self.mode = self._read_format = "RGBA" if alpha else "RGB"
            self._raw_mode = self.mode
        elif depth in (1, 4, 8):
            self._raw_mode = "P"
            colours = None
            if map_type == _RMT_EQUAL_RGB and map_length > 0:
                colours = _padded_palette(self._colormap(map_length), depth)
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
        self.tile = [("tsraster", (0, 0) + self.size, 0, None)]

    def _colormap(self, map_length):
        """The colormap's first _MAX_COLORS (256) entries as R, G, B bytes (black where cut short)."""
        count = map_length // 3
        used = min(count, _MAX_COLORS)
        planes = []
        for plane in range(3):
            self.fp.seek(_HEADER_SIZE + plane * count)
            planes.append(self.fp.read(used).ljust(used, b"\0"))
        return bytes(b for entry in zip(*planes) for b in entry)

    def load(self):
        if self.tile:
            self._decode()
        return Image.Image.load(self)

    def _decode(self):
        source = self.filename if self.filename else self.fp
        if source is self.fp:
            self.fp.seek(0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tsraster.TruncatedWarning)
            got = tsraster.read(source, self._read_format, alpha=self.keep_alpha,
                                allow_truncated=ImageFile.LOAD_TRUNCATED_IMAGES)
        if self._read_format == "P":
            got, colours = got
            # The library's palette is the one the indices refer to.
            self.palette = ImagePalette.raw("RGB", _padded_palette(colours.tobytes(), self._depth))
        self.load_prepare()
        self.frombytes(got, "raw", self._raw_mode)
        self.tile = []
        self.readonly = 0
        if self._exclusive_fp and self._close_exclusive_fp_after_loading:
            self.fp.close()
        self.fp = None


def _save(im, fp, filename):
    options = im.encoderinfo
    tsraster.write(fp, im, depth=options.get("depth"), rle=bool(options.get("rle", False)))


Image.register_open(SunRasterImageFile.format, SunRasterImageFile, _accept)
Image.register_save(SunRasterImageFile.format, _save)
Image.register_extensions(SunRasterImageFile.format, EXTENSIONS)
Image.register_mime(SunRasterImageFile.format, "image/x-sun-raster")
# register_open appends the id again after Pillow's own: one entry is enough.
Image.ID[:] = list(dict.fromkeys(Image.ID))
