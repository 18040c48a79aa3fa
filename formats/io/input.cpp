// SPDX-License-Identifier: MIT
#include "formats/io/input.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "formats/io/temp_files.h"

namespace tsras_tool {
using namespace io;
namespace {

// Repeats short reads, which pipes and terminals give, until `size` bytes are in. `ended` is set
// only when read() returns 0, so a stream that ends exactly at `size` bytes still reports false,
// and the next call finds the end with `got` 0.
Status read_fully(int fd, uint8_t* data, size_t size, size_t* got, bool* ended) {
  *got = 0;
  *ended = false;
  while (*got < size) {
    const ssize_t n = ::read(fd, data + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status(FLT_ERR_READ, error_text(errno));
    if (n == 0) {
      *ended = true;
      break;
    }
    *got += static_cast<size_t>(n);
  }
  return Status();
}

// ---- Streams lent to readers --------------------------------------------------------

std::mutex g_lent_mutex;
// Not owned: Input::open() adds a stream here and its destructor takes it off, both under
// g_lent_mutex.
std::vector<Input*> g_lent;

// What an InputFile reads of a lent stream: the kept first bytes, then the
// descriptor (a duplicate of its own, closed with the FILE).
struct Replay {
  std::vector<uint8_t> head;
  size_t at = 0;
  int fd = -1;
  bool ended = false;
};

ssize_t replay_read(void* cookie, char* buffer, size_t size) {
  Replay* replay = static_cast<Replay*>(cookie);
  if (replay->at < replay->head.size()) {
    // Kept bytes are handed out alone, even when the buffer has room for more: with 32 kept and
    // 4096 asked for, the first call returns 32 and the next one goes to the descriptor.
    const size_t span = std::min(size, replay->head.size() - replay->at);
    memcpy(buffer, replay->head.data() + replay->at, span);
    replay->at += span;
    return static_cast<ssize_t>(span);
  }
  // The end is remembered because reading a terminal again after its end of file would wait for
  // more typing.
  if (replay->ended) return 0;
  for (;;) {
    const ssize_t got = ::read(replay->fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) replay->ended = true;
    return got;
  }
}

int replay_close(void* cookie) {
  Replay* replay = static_cast<Replay*>(cookie);
  const int closed = replay->fd >= 0 ? close(replay->fd) : 0;
  delete replay;
  return closed;
}

}  // namespace

// ---- Input ------------------------------------------------------------------------

Input::~Input() {
  // Off the list before the descriptor closes, so InputFile::open() cannot find an Input that is
  // being torn down.
  if (listed_) {
    std::lock_guard<std::mutex> lock(g_lent_mutex);
    g_lent.erase(std::remove(g_lent.begin(), g_lent.end(), this), g_lent.end());
  }
  if (fd_ >= 0 && own_fd_) close(fd_);
  if (copy_fd_ >= 0) close(copy_fd_);
  if (!copy_name_.empty()) unlink(copy_name_.c_str());
  unregister_temp(slot_);
}

Status Input::read_head() {
  head_.resize(kHeadBytes);
  size_t got = 0;
  Status status = read_fully(fd_, head_.data(), head_.size(), &got, &ended_);
  // Trimmed to what arrived: a 10-byte stream leaves 10 bytes here and ended_ set.
  head_.resize(got);
  if (!status.ok()) return Status(FLT_ERR_READ, "cannot read " + quoted(name_) + ": " + status.message());
  return Status();
}

Status Input::open(const std::string& name) {
  name_ = name;
  if (name == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Status(FLT_ERR_OPEN, open_failure(name, errno));
    own_fd_ = true;
  }
  struct stat st{};
  if (fstat(fd_, &st) != 0) return Status(FLT_ERR_OPEN, open_failure(name, errno));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return Status(FLT_ERR_OPEN, open_failure(name, EISDIR));
  if (S_ISREG(st.st_mode)) {
    id_ = FileId{st.st_dev, st.st_ino};
    // A regular file is read by name; standard input only when it stands at
    // the start of its file, or the bytes before it would be read too.
    const bool by_name = name != "-" || (lseek(fd_, 0, SEEK_CUR) == 0 && proc_reachable(proc_path_of(fd_)));
    if (by_name) {
      head_.resize(kHeadBytes);
      ssize_t got = 0;
      do {
        // pread() leaves the file offset alone, so standard input still stands at its start
        // afterwards.
        got = pread(fd_, head_.data(), head_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return Status(FLT_ERR_READ, "cannot read " + quoted(name) + ": " + error_text(errno));
      head_.resize(static_cast<size_t>(got));
      path_ = name == "-" ? proc_path_of(fd_) : name;
      if (own_fd_) close(fd_);
      // With fd_ at -1 the destructor does not close the number again, which may by then belong to
      // another file.
      fd_ = -1;
      return Status();
    }
  }
  stream_ = true;
  Status status = read_head();
  if (!status.ok()) return status;
  // Listed only once the head is read, so an InputFile that finds this entry sees head_ and ended_
  // already filled in.
  std::lock_guard<std::mutex> lock(g_lent_mutex);
  g_lent.push_back(this);
  listed_ = true;
  return Status();
}

tsraster::Result<std::string> Input::seekable_path() {
  // A regular file already has its path, and a stream copied earlier returns the same copy.
  if (!stream_ || copy_fd_ >= 0) return path_;
  {
    std::lock_guard<std::mutex> lock(g_lent_mutex);
    // The reader's duplicate shares this descriptor's offset, so bytes it has taken would be
    // absent from a copy.
    if (lent_) return Status(FLT_ERR_READ, quoted(name_) + " can be read only once");
  }
  const std::string directory = temporary_directory();
  const auto failure = [&](const std::string& why) {
    return Status(FLT_ERR_CREATE, "cannot keep a copy of " + quoted(name_) + " in " + quoted(directory) + ": " + why);
  };
  TemporaryFile file;
  if (const int error = create_temporary(directory, "tsras-", false, &file)) return failure(error_text(error));
  const int fd = file.fd;
  const std::string path = file.path, name = file.name;
  slot_ = file.slot;
  // The copy is the stream's bytes from the first: those kept, then the rest.
  Status status = write_fully(fd, head_.data(), head_.size());
  if (!status.ok()) status = failure(status.message());
  std::vector<uint8_t> buffer(256 * 1024);
  // Skipped when the head held the whole stream. A 300000-byte stream gives 32 bytes from the
  // head, then 262144, then 37824, where the short read sets ended_.
  while (status.ok() && !ended_) {
    size_t got = 0;
    Status read = read_fully(fd_, buffer.data(), buffer.size(), &got, &ended_);
    if (!read.ok()) {
      status = Status(FLT_ERR_READ, "cannot read " + quoted(name_) + ": " + read.message());
      break;
    }
    status = write_fully(fd, buffer.data(), got);
    if (!status.ok()) status = failure(status.message());
  }
  if (!status.ok()) {
    close(fd);
    // Unlinked before it leaves the cleanup list, so a signal in between still finds the name
    // listed.
    if (!name.empty()) unlink(name.c_str());
    unregister_temp(slot_);
    // Once given back, the slot may go to another temporary file, which the destructor would
    // otherwise take off the list.
    slot_ = -1;
    return status;
  }
  if (own_fd_) close(fd_);
  fd_ = -1;
  // The copy stays open for the life of the Input, since a "/proc/self/fd/N" path works only while
  // N is open.
  copy_fd_ = fd;
  copy_name_ = name;
  path_ = path;
  return path_;
}

Status Input::with_given_name(Status status) const {
  if (status.ok()) return status;
  return Status(status.code(), with_given_name(status.message()));
}

std::string Input::with_given_name(const std::string& message) const {
  // The path is empty for a stream not yet copied and equals the name for a file opened by name;
  // neither needs replacing.
  if (path_.empty() || path_ == name_) return message;
  return replace_all(message, path_, name_);
}

// ---- InputFile --------------------------------------------------------------------

InputFile::~InputFile() {
  // For a lent stream, fclose() reaches replay_close(), which frees the Replay. This runs before
  // buffer_ is destroyed, as stdio uses that memory until the close.
  if (file_ != nullptr) fclose(file_);
}

Status InputFile::open(const std::string& path) {
  path_ = path;
  std::string copy;
  bool lent = false;
  {
    std::lock_guard<std::mutex> lock(g_lent_mutex);
    for (Input* input : g_lent) {
      // When several streams have the same name, the one listed first is used.
      if (input->name_ != path) continue;
      // A copied stream is opened by the copy's path, so it can be read from the start more than
      // once.
      if (input->copy_fd_ >= 0) {
        copy = input->path_;
        break;
      }
      if (input->lent_) return Status(FLT_ERR_READ, quoted(path) + " can be read only once");
      // The duplicate lets fclose() and the Input each close a descriptor of their own.
      const int fd = fcntl(input->fd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return Status(FLT_ERR_OPEN, open_failure(path, errno));
      Replay* replay = new Replay{input->head_, 0, fd, input->ended_};
      cookie_io_functions_t io{replay_read, nullptr, nullptr, replay_close};
      file_ = fopencookie(replay, "r", io);
      if (file_ == nullptr) {
        // When fopencookie() fails it does not call the close function, so the Replay and its
        // descriptor are released by hand.
        replay_close(replay);
        return Status(FLT_ERR_NO_MEMORY, "out of memory");
      }
      // Marked only after the FILE exists, so a failed open leaves the stream available for
      // another try.
      input->lent_ = lent = true;
      break;
    }
  }
  if (!lent) {
    if (path == "-" && copy.empty()) {
      // Duplicated so that closing the FILE leaves standard input itself open.
      const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
      file_ = fd < 0 ? nullptr : fdopen(fd, "rb");
      if (file_ == nullptr) {
        // Saved first, because close() may change errno.
        const int error = errno;
        if (fd >= 0) close(fd);
        return Status(FLT_ERR_OPEN, open_failure(path, error));
      }
    } else {
      file_ = fopen(copy.empty() ? path.c_str() : copy.c_str(), "rbe");
      if (file_ == nullptr) return Status(FLT_ERR_OPEN, open_failure(path, errno));
    }
    struct stat st{};
    // file_ stays set on this return, and the destructor closes it.
    if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) return Status(FLT_ERR_OPEN, open_failure(path, EISDIR));
  }
  buffer_.resize(256 * 1024);
  // setvbuf() has to come before the first read of the FILE, and buffer_ must not be resized while
  // the FILE is open.
  setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  return Status();
}

}  // namespace tsras_tool
