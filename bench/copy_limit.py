# SPDX-License-Identifier: MIT
"""The limit of a batch conversion on this machine: N threads copy FILES into
DIR (new files, 1 MiB reads and writes, no conversion), each taking every
N-th file, as `tsras convert -j N` takes them; prints the wall time in microseconds.
Reads and writes are system calls, which run without the GIL.

    python3 bench/copy_limit.py N DIR FILE...
"""

import os
import sys
import threading
import time


def main():
    jobs, out, files = int(sys.argv[1]), sys.argv[2], sys.argv[3:]

    def copy(first):
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        for i in range(first, len(files), jobs):
            source = os.open(files[i], os.O_RDONLY)
            target = os.open(os.path.join(out, "%d.out" % i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            while True:
                got = os.readv(source, [buffer])
                if not got:
                    break
                os.write(target, view[:got])
            os.close(source)
            os.close(target)

    threads = [threading.Thread(target=copy, args=(k,)) for k in range(jobs)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("%.0f" % ((time.perf_counter() - started) * 1e6))


if __name__ == "__main__":
    main()
