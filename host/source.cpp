// SPDX-License-Identifier: MIT
// Reads from memory and from open descriptors, writes to descriptors. The
// module opens files by name only, so each of these calls gives it one: a
// sealed memory file holding the caller's bytes, the caller's own regular
// file through /proc/self/fd, or an unnamed temporary file that a pipe's
// bytes are copied into as they arrive and that a write is made in before
// it is copied out. Messages name the caller's source, never that file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <tsraster/host.h>
#include <tsraster/sunras.h>
#include "host/arguments.h"
#include "host/file_text.h"
#include "host/guarded.h"
#include "host/posix_io.h"

namespace tsraster {
namespace {

using detail::errno_text;
using detail::Fd;
using detail::quoted;

constexpr size_t kCopyChunk = 64 * 1024;

std::string temporary_directory() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A file of the host's own that the module opens by `path`: anonymous
// where /proc/self/fd reaches it, otherwise a private name in the temporary
// directory, removed at the end. Messages that name `path` name the
// caller's source instead.
class ScratchFile {
 public:
  explicit ScratchFile(std::string shown) : shown_(std::move(shown)) {}
  ScratchFile(ScratchFile&& other) noexcept
      : shown_(std::move(other.shown_)), path_(std::move(other.path_)), named_(other.named_) {
    file_.fd = other.file_.fd;
    other.file_.fd = -1;
    other.named_ = false;
  }
  ScratchFile(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (named_) unlink(path_.c_str());
  }

  // An anonymous memory file (`memory`) or an unnamed file in the temporary
  // directory, falling back to a named one where the system has neither or
  // no /proc.
  Status create(bool memory) {
    file_.fd = memory ? memfd_create("tsraster", MFD_CLOEXEC | MFD_ALLOW_SEALING)
                      : ::open(temporary_directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_.fd >= 0) {
      path_ = "/proc/self/fd/" + std::to_string(file_.fd);
      if (access(path_.c_str(), F_OK) == 0) return Status();
      close(file_.fd);
      file_.fd = -1;
    }
    std::string name = temporary_directory() + "/tsraster-XXXXXX";
    file_.fd = mkostemp(&name[0], O_CLOEXEC);
    if (file_.fd < 0)
      return Status(kErrSystem, "cannot make a temporary file in " + quoted(temporary_directory()) + ": " +
                                    errno_text(errno));
    path_ = name;
    named_ = true;
    return Status();
  }

  // The caller's own file, reached by `path`: nothing of it is the host's.
  static ScratchFile in_place(ScratchFile file, std::string path) {
    file.path_ = std::move(path);
    return file;
  }

  int fd() const { return file_.fd; }
  const std::string& path() const { return path_; }
  const std::string& shown() const { return shown_; }

  // `status` with every mention of the scratch file's name naming the
  // caller's source.
  Status renamed(const Status& status) const {
    if (status.ok() || path_.empty()) return status;
    const std::string from = quoted(path_), to = quoted(shown_);
    std::string message = status.message();
    for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
      message.replace(at, from.size(), to);
    return Status(status.code(), std::move(message));
  }
  template <typename T>
  Result<T> renamed(Result<T> result) const {
    if (result.ok()) return result;
    return renamed(result.status());
  }

  // Appends `count` bytes; the failure names the scratch file's purpose.
  Status append(const uint8_t* bytes, size_t count) const {
    if (detail::write_all(file_.fd, bytes, count)) return Status();
    return Status(kErrSystem, "cannot copy " + quoted(shown_) + " to a temporary file: " + errno_text(errno));
  }

 private:
  std::string shown_;
  std::string path_;
  Fd file_;
  bool named_ = false;
};

// What a descriptor is called when the caller gives it no name.
std::string fd_name(int fd, const std::string& name) {
  return name.empty() ? "<fd " + std::to_string(fd) + ">" : name;
}

Result<ScratchFile> memory_file(const uint8_t* data, size_t size, const std::string& shown) {
  ScratchFile file(shown);
  Status made = file.create(true);
  if (!made.ok()) return made;
  Status copied = file.append(data, size);
  if (!copied.ok()) return copied;
  // Sealed: neither the module nor anything else can change the bytes the
  // read measures and then loads. Best effort: the named fallback has no seals.
  fcntl(file.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return file;
}

// The most bytes a file with this header can take for its image: header,
// colormap and rows padded (byte-run data: each byte encoded as two, the
// escape byte's worst case). Just the header when the read refuses the file
// on its header alone, whatever follows.
uint64_t header_bound(const uint8_t* header, size_t got) {
  if (got < sunras::kHeaderSize || memcmp(header, sunras::kMagicBytes, sizeof sunras::kMagicBytes) != 0) return got;
  const uint32_t width = sunras::header_word(header, sunras::kWidthOffset);
  const uint32_t height = sunras::header_word(header, sunras::kHeightOffset);
  const uint32_t depth = sunras::header_word(header, sunras::kDepthOffset);
  const uint32_t type = sunras::header_word(header, sunras::kTypeOffset);
  const uint32_t map_type = sunras::header_word(header, sunras::kMapTypeOffset);
  const uint32_t map_length = sunras::header_word(header, sunras::kMapLengthOffset);
  if ((width | height | depth | type | map_type | map_length) > sunras::kFieldMax ||
      !sunras::supported_depth(static_cast<int32_t>(depth)))
    return got;
  // Every field is below 2^16: a padded row is below 2^18 bytes, the rows
  // below 2^34, twice that below 2^35.
  const uint64_t rows = sunras::padded_row_bytes(static_cast<int32_t>(depth), width) * height;
  return uint64_t{sunras::kHeaderSize} + map_length + (type == sunras::RT_BYTE_ENCODED ? 2 * rows : rows);
}

// Reads up to `count` bytes from `fd` at `*offset` (pread, advancing it) or,
// when `offset` is null, at its position; short only at the end.
ssize_t read_some(int fd, uint8_t* buffer, size_t count, uint64_t* offset) {
  if (offset != nullptr) {
    const ssize_t got = detail::read_at(fd, buffer, count, *offset);
    if (got > 0) *offset += static_cast<uint64_t>(got);
    return got;
  }
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, buffer + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Copies `fd` from `*offset` (null: from its position, consuming it) into a
// temporary file as the bytes come, up to the header's bound; refuses a
// source that holds more than `max_input` bytes below that bound.
Result<ScratchFile> spooled_file(int fd, uint64_t* offset, uint64_t max_input, const std::string& shown) {
  ScratchFile file(shown);
  Status made = file.create(false);
  if (!made.ok()) return made;
  const auto failed = [&]() { return Status(FLT_ERR_READ, "cannot read " + quoted(shown) + ": " + errno_text(errno)); };
  std::vector<uint8_t> buffer(kCopyChunk);
  const ssize_t first = read_some(fd, buffer.data(), sunras::kHeaderSize, offset);
  if (first < 0) return failed();
  uint64_t bound = header_bound(buffer.data(), static_cast<size_t>(first));
  const bool capped = max_input != 0 && max_input < bound;
  if (capped) bound = max_input;
  uint64_t taken = static_cast<uint64_t>(first) < bound ? static_cast<uint64_t>(first) : bound;
  Status copied = file.append(buffer.data(), static_cast<size_t>(taken));
  if (!copied.ok()) return copied;
  bool ended = static_cast<size_t>(first) < sunras::kHeaderSize;
  while (!ended && taken < bound) {
    const uint64_t left = bound - taken;
    const ssize_t got = read_some(fd, buffer.data(), left < buffer.size() ? static_cast<size_t>(left) : buffer.size(), offset);
    if (got < 0) return failed();
    copied = file.append(buffer.data(), static_cast<size_t>(got));
    if (!copied.ok()) return copied;
    taken += static_cast<uint64_t>(got);
    ended = got == 0;
  }
  // At the caller's bound, one byte more says whether the source goes on.
  if (capped && !ended && (first > static_cast<ssize_t>(taken) || read_some(fd, buffer.data(), 1, offset) > 0))
    return Status(FLT_ERR_READ, detail::about(shown, "more than the " + std::to_string(max_input) +
                                                         " bytes max_input allows"));
  return file;
}

// The file the module reads `fd` by: the caller's own regular file when it
// is read from its start, a copy otherwise.
Result<ScratchFile> descriptor_file(int fd, const SourceOptions& source) {
  const std::string shown = fd_name(fd, source.name);
  struct stat st{};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fstat(fd, &st) != 0 || (flags & O_ACCMODE) == O_WRONLY) {
    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) errno = EBADF;
    return Status(FLT_ERR_OPEN, "cannot read " + quoted(shown) + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return spooled_file(fd, nullptr, source.max_input, shown);
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position == 0) {
    // Opened again by name, the file has its own offset: the caller's
    // stays where it is. One the caller may read but not open again (its
    // mode changed since) is copied.
    ScratchFile file(shown);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (access(path.c_str(), R_OK) == 0) return ScratchFile::in_place(std::move(file), path);
  }
  uint64_t offset = position > 0 ? static_cast<uint64_t>(position) : 0;
  return spooled_file(fd, &offset, 0, shown);
}

// Writes all of `count` bytes to `fd`, with SIGPIPE held back so that a
// reader that has gone is an EPIPE failure rather than the process's end.
bool write_out(int fd, const uint8_t* bytes, size_t count) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const bool written = detail::write_all(fd, bytes, count);
  const int error = errno;
  if (!written && error == EPIPE && !was_pending) {
    // Take the SIGPIPE this write raised before the mask is restored.
    const struct timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return written;
}

// The whole scratch file, copied to `fd` at its position.
Status copy_out(const ScratchFile& file, int fd) {
  std::vector<uint8_t> buffer(kCopyChunk);
  uint64_t offset = 0;
  for (;;) {
    const ssize_t got = detail::read_at(file.fd(), buffer.data(), buffer.size(), offset);
    if (got < 0) return Status(kErrSystem, "cannot read the temporary file for " + quoted(file.shown()) + ": " + errno_text(errno));
    if (got == 0) return Status();
    if (!write_out(fd, buffer.data(), static_cast<size_t>(got)))
      return Status(FLT_ERR_WRITE, "cannot write " + quoted(file.shown()) + ": " +
                                       (errno != 0 ? errno_text(errno) : std::string("short write")));
    offset += static_cast<uint64_t>(got);
  }
}

Status check_memory(const uint8_t* data, size_t size) {
  if (data == nullptr && size != 0)
    return Status(kErrArgument, "data is null for " + std::to_string(size) + " bytes");
  return Status();
}

// The handler read() checks its options with: it keeps every row itself.
const PixelRowHandler& whole_image() {
  static const PixelRowHandler keep = [](const PixelInfo&, const uint8_t*, uint32_t) { return Status(); };
  return keep;
}

// `read(path)` of the file `make()` gives the module, when the arguments are
// `valid`; its failures name the caller's source.
template <typename T, typename Make, typename Read>
Result<T> read_through(Status valid, const Make& make, const Read& read) {
  if (!valid.ok()) return valid;
  Result<ScratchFile> made = make();
  if (!made.ok()) return made.status();
  return made->renamed(read(made->path()));
}

std::string memory_name(const SourceOptions& source) { return source.name.empty() ? "<memory>" : source.name; }

// The image `write(path)` makes in a temporary file, copied to `fd` once it
// is whole.
template <typename Write>
Status write_through(Status valid, int fd, const std::string& name, const Write& write) {
  if (!valid.ok()) return valid;
  ScratchFile file(fd_name(fd, name));
  Status made = file.create(false);
  if (!made.ok()) return made;
  Status written = file.renamed(write(file.path()));
  return written.ok() ? copy_out(file, fd) : written;
}

}  // namespace

Result<PixelInfo> Module::read_rows(const uint8_t* data, size_t size, const ReadOptions& options,
                                    const PixelRowHandler& handler, const SourceOptions& source) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<PixelInfo> {
    Status valid = detail::check_read(options, handler);
    return read_through<PixelInfo>(
        valid.ok() ? check_memory(data, size) : valid, [&] { return memory_file(data, size, memory_name(source)); },
        [&](const std::string& path) { return read_rows(path, options, handler); });
  });
}

Result<PixelImage> Module::read(const uint8_t* data, size_t size, const ReadOptions& options,
                                const SourceOptions& source) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<PixelImage> {
    Status valid = detail::check_read(options, whole_image());
    return read_through<PixelImage>(
        valid.ok() ? check_memory(data, size) : valid, [&] { return memory_file(data, size, memory_name(source)); },
        [&](const std::string& path) { return read(path, options); });
  });
}

Result<PixelInfo> Module::read_rows_fd(int fd, const ReadOptions& options, const PixelRowHandler& handler,
                                       const SourceOptions& source) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<PixelInfo> {
    return read_through<PixelInfo>(
        detail::check_read(options, handler), [&] { return descriptor_file(fd, source); },
        [&](const std::string& path) { return read_rows(path, options, handler); });
  });
}

Result<PixelImage> Module::read_fd(int fd, const ReadOptions& options, const SourceOptions& source) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Result<PixelImage> {
    return read_through<PixelImage>(
        detail::check_read(options, whole_image()), [&] { return descriptor_file(fd, source); },
        [&](const std::string& path) { return read(path, options); });
  });
}

Status Module::write_rows_fd(int fd, const pixels::Layout& layout, const WriteOptions& options,
                             const PixelRowSource& source, const std::string& name) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Status {
    return write_through(detail::check_write_rows(layout, options, source), fd, name,
                         [&](const std::string& path) { return write_rows(path, layout, options, source); });
  });
}

Status Module::write_fd(int fd, const pixels::Layout& layout, const uint8_t* data, const WriteOptions& options,
                        const std::string& name) const {
  if (library_ == nullptr) return detail::moved_from();
  return detail::guarded([&]() -> Status {
    return write_through(detail::check_write_data(layout, options, data), fd, name,
                         [&](const std::string& path) { return write(path, layout, data, options); });
  });
}

}  // namespace tsraster
