// SPDX-License-Identifier: MIT
// What the file code (formats/io/) shares: a file's identity, how a failed
// open is worded, whole writes, and the pieces of names and descriptors.
#ifndef TSRASTER_FORMATS_IO_COMMON_H
#define TSRASTER_FORMATS_IO_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include <tsraster/host.h>
#include "host/file_text.h"

namespace tsras_tool {

using tsraster::Status;
// 'name', as messages quote a file: the host's wording.
using tsraster::detail::quoted;

// "cannot open 'x': No such file or directory".
std::string open_failure(const std::string& path, int error);

// An existing file, by device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

// The identity of `path` (symbolic links followed) when it is a regular
// file: only a regular file holds data that an output could overwrite.
std::optional<FileId> regular_file_id(const std::string& path);

// For the file code only.
namespace io {

std::string error_text(int error);

// "dir/" of "dir/name", "" of "name".
std::string directory_of(const std::string& path);
std::string base_of(const std::string& path);
// The directory as a name to open, and as a message shows it.
std::string directory_or_current(const std::string& directory);
// "" when `path` cannot be resolved.
std::string real_path(const std::string& path);

bool proc_reachable(const std::string& proc_path);
std::string proc_path_of(int fd);

// All of `data`, or a failure; `written` (if given) gets the bytes that went.
Status write_fully(int fd, const uint8_t* data, size_t size, size_t* written = nullptr);

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace io
}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_IO_COMMON_H
