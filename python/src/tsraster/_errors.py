# SPDX-License-Identifier: MIT
"""The exceptions of tsraster, and the result codes they carry.

Every failure of the library is an :class:`Error`, an ``OSError`` whose
message is the library's (it names the file) and whose ``code`` is the
library's result code. The subclass says what kind of failure it was. A
failure of the operating system (a file missing, access denied, a directory
where a file was wanted) is also the matching ``OSError`` subclass
(``FileNotFoundError``, ``PermissionError``, ``IsADirectoryError``,
``NotADirectoryError``), with ``errno``, ``strerror`` and ``filename`` set.
The exceptions pickle with their fields.
"""

import errno as _errno
import os

# Result codes of the filter module (<tsraster/filter.h>) and of the host
# library (<tsraster/host.h>), as the extension exports them.
from ._tsraster import (  # noqa: F401
    ARGUMENT, BITS_PER_PIXEL, CHANGED, CREATE, FAILURE, FORMAT, HANDLER, MODULE, NO_MEMORY, OK, OPEN, READ, SYSTEM, WRITE)


class Error(OSError):
    """A failure of the library. ``code`` is its result code; ``filename``
    the file the call was given, where there was one; ``errno`` and
    ``strerror`` the operating system's error, where one caused it."""

    def __init__(self, message, code=FAILURE, errno=None, filename=None):
        if errno is None:
            super().__init__(message)
        else:
            super().__init__(errno, os.strerror(errno))
        self.filename = filename
        self.message = message
        self.code = code

    def __str__(self):
        return self.message

    def __reduce__(self):
        return type(self), (self.message, self.code, self.errno, self.filename), self.__dict__


class FormatError(Error):
    """Not a Sun Raster file, or one that cannot be read (depth, encoding)."""


class TruncatedError(FormatError):
    """The file ends early: inside its header or colormap, or rows are missing.

    ``read(..., allow_truncated=True)`` reads what a file cut short holds.
    """


class OpenError(Error):
    """The file cannot be opened or read."""


class WriteError(Error):
    """The output cannot be created or written."""


class RefusedError(Error):
    """Sun Raster cannot hold the image as asked (size, depth, palette)."""


class ModuleError(Error):
    """The filter module (libtsraster) cannot be loaded."""


class ChangedError(Error):
    """The file changed (was cut, grew or was replaced) while it was read."""


for _cls in (Error, FormatError, TruncatedError, OpenError, WriteError, RefusedError, ModuleError, ChangedError):
    _cls.__module__ = "tsraster"

# The OSError subclasses Python itself raises for these errno values.
_OS_CLASSES = {
    _errno.ENOENT: FileNotFoundError,
    _errno.EACCES: PermissionError,
    _errno.EPERM: PermissionError,
    _errno.EISDIR: IsADirectoryError,
    _errno.ENOTDIR: NotADirectoryError,
}

# OpenError and WriteError crossed with each of them: OpenFileNotFoundError,
# WritePermissionError, ... (named here, so that they pickle).
_OS_LEVEL = {}
for _base in (OpenError, WriteError):
    for _os_class in dict.fromkeys(_OS_CLASSES.values()):
        _name = _base.__name__[: -len("Error")] + _os_class.__name__
        _OS_LEVEL[_base, _os_class] = globals()[_name] = type(_name, (_base, _os_class), {
            "__doc__": f"{_base.__doc__[:-1]}: {_os_class.__name__}.",
            "__module__": __name__,
        })

_CLASSES = {
    FAILURE: FormatError,  # the module's generic failure
    READ: TruncatedError,  # a header or colormap cut short, or rows missing (check's words)
    FORMAT: FormatError,
    BITS_PER_PIXEL: FormatError,
    OPEN: OpenError,
    SYSTEM: OpenError,     # the host library could not examine or read a file
    WRITE: WriteError,
    CREATE: WriteError,
    ARGUMENT: RefusedError,
    MODULE: ModuleError,
    CHANGED: ChangedError,
}

_ERRNO_BY_TEXT = {os.strerror(code): code for code in sorted(_errno.errorcode, reverse=True)}


def errno_of(message):
    """The errno whose text ends `message`: the library words an operating
    system's failure as "cannot open 'x.ras': No such file or directory"
    (with this process's strerror), or "'x' is a directory"."""
    if message.endswith(" is a directory"):
        return _errno.EISDIR
    return _ERRNO_BY_TEXT.get(message.rpartition(": ")[2])


def for_code(code, message, filename=None):
    """The exception for a failure with result code ``code``; ``message``
    may be bytes (a file name need not be UTF-8)."""
    message = os.fsdecode(message)
    cls = _CLASSES.get(code, Error)
    number = errno_of(message) if cls in (OpenError, WriteError) else None
    cls = _OS_LEVEL.get((cls, _OS_CLASSES.get(number)), cls)
    return cls(message, code, number, filename)
