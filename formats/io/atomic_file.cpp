// SPDX-License-Identifier: MIT
#include "formats/io/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "formats/io/temp_files.h"

namespace tsras_tool {
using namespace io;
namespace {

mode_t g_new_file_mode = 0644;

constexpr size_t kOutputBuffer = 1 << 20;

// Six characters for a name of one's own beside others'.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^
               (counter++ * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(digits[x % 36]);
    x /= 36;
  }
  return out;
}

}  // namespace

void capture_umask() {
  // /proc shows the mask without changing it, which matters in a process
  // whose other threads may be making files (a host of this code); umask()
  // can only read it by setting it.
  unsigned shown = 0;
  bool found = false;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[128];
    while (!found && fgets(line, sizeof line, status) != nullptr) found = sscanf(line, "Umask: %o", &shown) == 1;
    fclose(status);
  }
  mode_t mask = static_cast<mode_t>(shown);
  if (!found) {
    mask = umask(0);
    umask(mask);
  }
  g_new_file_mode = 0666 & ~mask;
}


// ---- OutputFile ------------------------------------------------------------------

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  if (dest_fd_ >= 0) close(dest_fd_);
  fd_ = dest_fd_ = -1;
  if (!temp_name_.empty()) unlink(temp_name_.c_str());
  temp_name_.clear();
  unregister_temp(slot_);
  slot_ = -1;
}

Status OutputFile::make_temporary(const std::string& directory) {
  const std::string where = directory_or_current(directory);
  const auto failure = [&](int error) {
    return Status(FLT_ERR_CREATE, "cannot create a file in " + quoted(where) + ": " + error_text(error));
  };
  TemporaryFile file;
  if (const int error = create_temporary(directory, ".tsras-", true, &file)) return failure(error);
  fd_ = file.fd;
  path_ = file.path;
  temp_name_ = file.name;
  slot_ = file.slot;
  return Status();
}

Status OutputFile::open(const std::string& target, Writer writer, Existing existing) {
  target_ = target;
  existing_ = existing;
  tsraster::Result<OutputTarget> resolved = resolve_output(target);
  if (!resolved.ok()) return resolved.status();
  where_ = std::move(resolved.value());
  const std::string refusal = replace_refusal(where_, target, existing);
  if (!refusal.empty()) return Status(FLT_ERR_CREATE, refusal);
  using Kind = OutputTarget::Kind;
  Status status;
  switch (where_.kind) {
    case Kind::Descriptor:
    case Kind::Special: {
      const int fd = where_.kind == Kind::Descriptor ? fcntl(where_.descriptor, F_DUPFD_CLOEXEC, 0)
                                                     : ::open(where_.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return Status(FLT_ERR_CREATE, open_failure(target, errno));
      // A regular file behind the descriptor gets the image only once it is
      // whole, at the descriptor's offset (the end, when opened to append).
      if (writer == Writer::Stream && !where_.id) {
        fd_ = fd;
        direct_ = true;
      } else {
        dest_fd_ = fd;
        spool_dir_ = temporary_directory();
        status = make_temporary(spool_dir_);
      }
      break;
    }
    case Kind::Linked:
      dest_fd_ = ::open(where_.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (dest_fd_ < 0) return Status(FLT_ERR_CREATE, open_failure(target, errno));
      status = make_temporary(directory_of(where_.path));
      break;
    case Kind::Replace:
    case Kind::Create:
      status = make_temporary(directory_of(where_.path));
      break;
  }
  if (!status.ok()) return status;
  if (!allocate_buffer()) return Status(FLT_ERR_NO_MEMORY, "out of memory");
  return Status();
}

Status OutputFile::with_target_name(Status status) const {
  if (status.ok()) return status;
  if (spool_dir_.empty()) return Status(status.code(), replace_all(status.message(), path_, target_));
  const std::string temporary = "the temporary file in " + quoted(spool_dir_);
  return Status(status.code(), replace_all(replace_all(status.message(), quoted(path_), temporary), path_, temporary));
}

std::string OutputFile::shown_target() const { return target_ == "-" ? "standard output" : quoted(target_); }

Status OutputFile::failed(Status status) const {
  status = with_target_name(status);
  if (status.ok()) return status;
  std::string note;
  if (direct_ && sent_ != 0)
    note = "; " + std::to_string(sent_) + " bytes had already been written to " + shown_target() +
           ", which cannot take them back";
  else if (dest_fd_ >= 0 && where_.kind != OutputTarget::Kind::Linked)
    note = "; nothing was written to " + shown_target();
  return Status(status.code(), status.message() + note);
}

Status OutputFile::write_failure(int fd, const std::string& why) const {
  const bool spool = fd == fd_ && !spool_dir_.empty();
  const std::string what = spool ? "the temporary file in " + quoted(spool_dir_) : quoted(target_);
  return Status(FLT_ERR_WRITE, "cannot write " + what + ": " + why);
}

bool OutputFile::allocate_buffer() {
  // Not zero-filled: only the bytes written into it are ever read.
  if (!buffer_) buffer_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, kOutputBuffer)));
  pending_ = 0;
  return buffer_ != nullptr;
}

Status OutputFile::write_through(int fd, const uint8_t* data, size_t size) {
  size_t written = 0;
  Status status = write_fully(fd, data, size, &written);
  if (direct_ && fd == fd_) sent_ += written;
  if (!status.ok()) return write_failure(fd, status.message());
  return Status();
}

Status OutputFile::write(const void* data, size_t size) {
  // The buffer is filled to the brim before it is written, so every write but
  // the last is a whole buffer at a file offset that is a multiple of its
  // size: the kernel's copies then stay in step with the page cache.
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const size_t room = kOutputBuffer - pending_;
    const size_t span = size < room ? size : room;
    memcpy(buffer_.get() + pending_, bytes, span);
    pending_ += span;
    bytes += span;
    size -= span;
    if (pending_ == kOutputBuffer) {
      Status flushed = flush();
      if (!flushed.ok()) return flushed;
    }
  }
  return Status();
}

Status OutputFile::flush() {
  if (pending_ == 0) return Status();
  Status status = write_through(fd_, buffer_.get(), pending_);
  pending_ = 0;
  return status;
}

// The finished temporary file into the target: at its start for a linked
// file (then cut to the new length), as a stream otherwise.
Status OutputFile::copy_out() {
  struct stat st{};
  if (fstat(fd_, &st) != 0) return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
  const off_t size = st.st_size;
  const bool rewrite = where_.kind == OutputTarget::Kind::Linked;
  if (rewrite) {
    // Take the room first, so a full disk fails before a byte is changed.
    if (fallocate(dest_fd_, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
      return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
    if (lseek(dest_fd_, 0, SEEK_SET) != 0)
      return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
  }
  for (off_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(kOutputBuffer)));
    const ssize_t got = pread(fd_, buffer_.get(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(got < 0 ? errno : EIO));
    Status status = write_through(dest_fd_, buffer_.get(), static_cast<size_t>(got));
    if (!status.ok()) return status;
    at += got;
  }
  if (rewrite && ftruncate(dest_fd_, size) != 0)
    return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
  const int closed = close(dest_fd_);
  dest_fd_ = -1;
  if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
  return Status();
}

// A file replaced for another user stays theirs, as editors and install(1)
// keep it: root may give the new file away, anyone a group they belong to.
// A group that cannot be kept gets no permission bits: the old file's
// were meant for another group. Returns the permission bits to set.
mode_t OutputFile::keep_owner() {
  struct stat st{};
  if (fstat(fd_, &st) != 0) return where_.mode & ~S_IRWXG;
  if (st.st_uid == where_.owner && st.st_gid == where_.group) return where_.mode;
  if (fchown(fd_, where_.owner, where_.group) == 0) return where_.mode;
  if (st.st_gid == where_.group || fchown(fd_, static_cast<uid_t>(-1), where_.group) == 0) return where_.mode;
  return where_.mode & ~S_IRWXG;
}

// The finished temporary file under the final name.
Status OutputFile::put_in_place() {
  const bool fresh = where_.kind == OutputTarget::Kind::Create;
  fchmod(fd_, fresh ? g_new_file_mode : keep_owner());
  const std::string& final_name = where_.path;
  // With Existing::Keep a file made there meanwhile is kept too: a name is
  // linked, which never replaces one, instead of renamed.
  const bool keep = fresh && existing_ == Existing::Keep;
  const auto exists = [&] { return Status(FLT_ERR_CREATE, "not replacing " + quoted(target_) + ": it exists"); };
  if (!temp_name_.empty()) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
    if (keep && link(temp_name_.c_str(), final_name.c_str()) != 0) {
      if (errno == EEXIST) return exists();
      return Status(FLT_ERR_CREATE, "cannot create " + quoted(target_) + ": " + error_text(errno));
    }
    if (keep ? unlink(temp_name_.c_str()) != 0 : rename(temp_name_.c_str(), final_name.c_str()) != 0)
      return Status(FLT_ERR_CREATE, "cannot replace " + quoted(target_) + ": " + error_text(errno));
    temp_name_.clear();
    unregister_temp(slot_);
    slot_ = -1;
    return Status();
  }
  // An unnamed file gets a name with linkat, which never replaces one: a new
  // name is linked directly; an existing file is replaced by linking a short
  // name first and renaming it over the file.
  if (fresh && linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, final_name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    close(fd_);
    fd_ = -1;
    return Status();
  }
  if (fresh && errno != EEXIST)
    return Status(FLT_ERR_CREATE, "cannot create " + quoted(target_) + ": " + error_text(errno));
  if (keep) return exists();
  std::string beside;
  for (int attempt = 0;; ++attempt) {
    beside = directory_of(final_name) + ".tsras-" + random_suffix();
    if (linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, beside.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 100)
      return Status(FLT_ERR_CREATE, "cannot replace " + quoted(target_) + ": " + error_text(errno));
  }
  slot_ = register_temp(beside);
  const int renamed = rename(beside.c_str(), final_name.c_str());
  const int error = errno;
  if (renamed != 0) unlink(beside.c_str());
  unregister_temp(slot_);
  slot_ = -1;
  close(fd_);
  fd_ = -1;
  if (renamed != 0) return Status(FLT_ERR_CREATE, "cannot replace " + quoted(target_) + ": " + error_text(error));
  return Status();
}

Status OutputFile::commit() {
  Status status = flush();
  if (!status.ok()) return status;
  if (direct_) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write " + quoted(target_) + ": " + error_text(errno));
  } else if (dest_fd_ >= 0) {
    status = copy_out();
    if (!status.ok()) return status;
    close(fd_);
    fd_ = -1;
  } else {
    status = put_in_place();
    if (!status.ok()) return status;
  }
  committed_ = true;
  return Status();
}

}  // namespace tsras_tool

