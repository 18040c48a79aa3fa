// SPDX-License-Identifier: MIT
// Whether a file's data still waits in the page cache for its blocks
// (delayed allocation, as ext4 does it), as FIEMAP reports it: what shows
// that a close did not write the file back.
#ifndef TSRASTER_TESTS_SUPPORT_DELAYED_ALLOCATION_H
#define TSRASTER_TESTS_SUPPORT_DELAYED_ALLOCATION_H

#include <stdint.h>

#include <string>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace tstest {

// True when every extent of `path` waits for its blocks; false when one has
// them, or where the file system cannot say.
inline bool still_delayed(const std::string& path) {
#if defined(__linux__)
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr uint32_t kExtents = 8;
  alignas(struct fiemap) uint8_t space[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(space);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = kExtents;
  const bool asked = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  close(fd);
  if (!asked) return false;
  for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    if ((map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) == 0) return false;
  }
  return map->fm_mapped_extents != 0;
#else
  (void)path;
  return false;
#endif
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_DELAYED_ALLOCATION_H
