// SPDX-License-Identifier: MIT
// open(2) of a file to be emptied, for the kernel's create and the host's
// own writer: O_TRUNC's effect without truncating a file that is already
// empty. On ext4 a truncation to size 0 makes the last close of the file
// write all of it back (auto_da_alloc), so an empty file (an unnamed output
// opened again by its /proc/self/fd name) that is truncated, written and
// closed costs a flush inside the close.
#ifndef TSRASTER_KERNEL_POSIX_EMPTYING_OPEN_H
#define TSRASTER_KERNEL_POSIX_EMPTYING_OPEN_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsraster {
namespace kernel {

// What O_TRUNC does to the file open at `fd`: a regular file is emptied
// (blocks kept past its end included), or, already empty, gets the
// modification and change times that a truncation sets (failing to set them
// is no failure); anything else is left alone.
inline bool empty_opened(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (st.st_size != 0 || st.st_blocks != 0) {
    int status;
    do {
      status = ftruncate(fd, 0);
    } while (status != 0 && errno == EINTR);
    return status == 0;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  futimens(fd, times);
  return true;
}

// open(name, flags, mode), retried after EINTR; with O_TRUNC and write
// access, the file is emptied by empty_opened() instead. A descriptor, or -1
// with errno set.
inline int emptying_open(const char* name, int flags, mode_t mode) {
  const bool empties = (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
  if (empties) flags &= ~O_TRUNC;
  int fd;
  do {
    fd = open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && empties && !empty_opened(fd)) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace kernel
}  // namespace tsraster

#endif  // TSRASTER_KERNEL_POSIX_EMPTYING_OPEN_H
