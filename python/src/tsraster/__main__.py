# SPDX-License-Identifier: MIT
"""``python -m tsraster`` (and the ``tsraster`` command): the tsras tool's
``info``, ``check`` and ``convert``, with its options, messages and exit
statuses, run by the tool's own code inside the package.

    python -m tsraster info photo.ras
    python -m tsraster check scans/*.ras
    python -m tsraster convert -o png/ scans/*.ras
"""

import os
import signal
import sys

from . import _tsraster


def main(argv=None):
    """Runs the tool on ``argv`` (default: ``sys.argv[1:]``); its exit status."""
    args = sys.argv[1:] if argv is None else list(argv)
    # The process is the tool's: Ctrl-C and a closed pipe end it as they end
    # the tool, whose handlers first remove its temporary files.
    for name in ("SIGINT", "SIGPIPE"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    sys.stdout.flush()
    return _tsraster.tool([os.fsencode(arg) for arg in args], True)


if __name__ == "__main__":
    sys.exit(main())
