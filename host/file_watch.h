// SPDX-License-Identifier: MIT
// What a regular file is when a read starts (its identity, size and
// modification time), held open, and whether it is still that when the read
// ends. The module reads a file by name, in buffers, and delivers rows from
// what a read leaves in its buffer when the file was cut meanwhile; a file
// that grew or was replaced is not the one measured either. One fstat at each
// end costs nothing beside the rows.
#ifndef TSRASTER_HOST_FILE_WATCH_H
#define TSRASTER_HOST_FILE_WATCH_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include <tsraster/host.h>
#include "host/file_text.h"
#include "host/posix_io.h"

namespace tsraster {
namespace detail {

class FileWatch {
 public:
  // Opens `file` and notes what it is. Only regular files are watched (the
  // open does not wait for a FIFO's writer); a file that cannot be opened is
  // left to the read's own open to report.
  explicit FileWatch(const std::string& file)
      : file_(file), in_{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)} {
    watched_ = in_.fd >= 0 && fstat(in_.fd, &start_) == 0 && S_ISREG(start_.st_mode);
  }

  // kErrChanged naming the file when it is not what it was at the start:
  // another size (or not `measured` bytes, the size the read was planned
  // for), another file at its name, or written to since.
  Status changed(uint64_t measured) const {
    if (!watched_) return Status();
    const uint64_t first = measured != kUnmeasured ? measured : static_cast<uint64_t>(start_.st_size);
    struct stat now{};
    if (fstat(in_.fd, &now) != 0) return Status();
    if (first != static_cast<uint64_t>(now.st_size))
      return failure(std::to_string(first) + " bytes at the start, " + std::to_string(now.st_size) + " at the end");
    struct stat named{};
    if (stat(file_.c_str(), &named) != 0 || named.st_dev != start_.st_dev || named.st_ino != start_.st_ino)
      return failure("replaced by another file");
    if (now.st_mtim.tv_sec != start_.st_mtim.tv_sec || now.st_mtim.tv_nsec != start_.st_mtim.tv_nsec)
      return failure("written to in place");
    return Status();
  }
  Status changed() const { return changed(kUnmeasured); }

 private:
  static constexpr uint64_t kUnmeasured = UINT64_MAX;

  Status failure(const std::string& how) const {
    return Status(kErrChanged, about(file_, "the file changed while it was read: " + how));
  }

  std::string file_;
  Fd in_;
  bool watched_ = false;
  struct stat start_{};
};

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_FILE_WATCH_H
