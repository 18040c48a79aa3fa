// SPDX-License-Identifier: MIT
// The host's POSIX file pieces: a descriptor closed on every way out, and
// reads and writes that go on after EINTR and short counts.
#ifndef TSRASTER_HOST_POSIX_IO_H
#define TSRASTER_HOST_POSIX_IO_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

namespace tsraster {
namespace detail {

// A file descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads up to `count` bytes at `offset`; the count read (short at the file's
// end), or -1 on an error, the bytes before it left in `buffer`.
inline ssize_t read_at(int fd, uint8_t* buffer, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Writes all `count` bytes; false on an error or a write that stored nothing.
inline bool write_all(int fd, const uint8_t* bytes, size_t count) {
  while (count != 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_POSIX_IO_H
