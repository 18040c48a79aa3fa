# SPDX-License-Identifier: MIT
"""The exceptions of tsraster, and the result codes they carry.

Every failure of the library is an :class:`Error`, an ``OSError`` whose
message is the library's (it names the file) and whose ``code`` is the
library's result code. The subclass says what kind of failure it was.
"""

# Result codes of the filter module (<tsraster/filter.h>) and of the host
# library (<tsraster/host.h>), as the extension exports them.
from ._tsraster import (  # noqa: F401
    ARGUMENT, BITS_PER_PIXEL, CREATE, FAILURE, FORMAT, HANDLER, MODULE, NO_MEMORY, OK, OPEN, READ, SYSTEM, WRITE)


class Error(OSError):
    """A failure of the library. ``code`` is its result code; ``filename``
    the file the call was given, where there was one."""

    def __init__(self, message, code=FAILURE):
        super().__init__(message)
        self.code = code

    def __str__(self):
        return self.args[0] if self.args else ""


class FormatError(Error):
    """Not a Sun Raster file, or one that cannot be read (depth, encoding)."""


class TruncatedError(FormatError):
    """The file ends early: inside its header or colormap, or rows are missing.

    ``read(..., allow_truncated=True)`` reads what a file cut short holds.
    """


class OpenError(Error):
    """The file cannot be opened."""


class WriteError(Error):
    """The output cannot be created or written."""


class RefusedError(Error):
    """Sun Raster cannot hold the image as asked (size, depth, palette)."""


class ModuleError(Error):
    """The filter module (libtsraster) cannot be loaded."""


for _cls in (Error, FormatError, TruncatedError, OpenError, WriteError, RefusedError, ModuleError):
    _cls.__module__ = "tsraster"

_CLASSES = {
    FAILURE: FormatError,  # the module's generic failure
    READ: TruncatedError,  # a header or colormap cut short, or rows missing (check's words)
    FORMAT: FormatError,
    BITS_PER_PIXEL: FormatError,
    OPEN: OpenError,
    WRITE: WriteError,
    CREATE: WriteError,
    ARGUMENT: RefusedError,
    MODULE: ModuleError,
}


def for_code(code, message):
    """The exception for a failure with result code ``code``."""
    return _CLASSES.get(code, Error)(message, code)
