// SPDX-License-Identifier: MIT
#include "formats/io/common.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsras_tool {

std::string open_failure(const std::string& path, int error) {
  return "cannot open " + quoted(path) + ": " + strerror(error);
}

std::optional<FileId> regular_file_id(const std::string& path) {
  struct stat st{};
  // A missing file, a failed stat() and something that is not a regular file all give the same
  // nullopt, so a caller cannot tell them apart.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

namespace io {

std::string error_text(int error) { return strerror(error); }

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash stays on the directory, so directory_of(path) + base_of(path) gives back the path:
  // "/x" splits into "/" and "x", "dir/" into "dir/" and "".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directory_or_current(const std::string& directory) { return directory.empty() ? std::string(".") : directory; }

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(directory_or_current(path).c_str(), resolved) == nullptr) return "";
  return resolved;
}

bool proc_reachable(const std::string& proc_path) { return access(proc_path.c_str(), F_OK) == 0; }

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// `written` is added to and never reset, so the caller sets its starting value; after a failure it
// still counts the bytes that went out before it.
Status write_fully(int fd, const uint8_t* data, size_t size, size_t* written) {
  while (size != 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as ENOSPC; carrying on instead could
    // loop for ever.
    if (put <= 0) return Status(FLT_ERR_WRITE, error_text(put < 0 ? errno : ENOSPC));
    data += put;
    size -= static_cast<size_t>(put);
    if (written != nullptr) *written += static_cast<size_t>(put);
  }
  return Status();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at every position, and the loop below would not end.
  if (from.empty() || from == to) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace io
}  // namespace tsras_tool
