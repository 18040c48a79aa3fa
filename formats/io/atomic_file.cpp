// SPDX-License-Identifier: MIT
#include "formats/io/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tsras_tool {
namespace {

// Named temporary files in flight, for the signal handler: fixed storage, so
// the handler touches no memory that a thread might be freeing.
constexpr int kSlotCount = 256;
constexpr size_t kSlotPath = 4096;
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[kSlotPath];
};
Slot g_slots[kSlotCount];

mode_t g_new_file_mode = 0644;

int register_temp(const std::string& path) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void unregister_temp(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree);
}

void on_signal(int signal_number) {
  for (Slot& slot : g_slots) {
    if (slot.state.load() == kLive) unlink(slot.path);
  }
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

constexpr size_t kOutputBuffer = 1 << 20;
constexpr int kMaxLinks = 40;

std::string error_text(int error) { return strerror(error); }

// "dir/" of "dir/name", "" of "name".
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory as a name to open, and as a message shows it.
std::string openable(const std::string& directory) { return directory.empty() ? std::string(".") : directory; }

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(openable(path).c_str(), resolved) == nullptr) return "";
  return resolved;
}

// The descriptor that `path` names when it is an entry of this process's
// descriptor directory (/proc/self/fd/N, /dev/fd/N, /proc/PID/fd/N): writing
// there means writing that descriptor, whatever it is open on.
std::optional<int> descriptor_named(const std::string& path) {
  const std::string base = base_of(path);
  if (base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  static const std::string own = real_path("/proc/self/fd/");
  if (own.empty() || real_path(directory_of(path)) != own) return std::nullopt;
  return atoi(base.c_str());
}

bool proc_reachable(const std::string& proc_path) { return access(proc_path.c_str(), F_OK) == 0; }

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// O_TMPFILE unsupported by the kernel or the file system.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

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

Status write_fully(int fd, const uint8_t* data, size_t size) {
  while (size != 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Status(FLT_ERR_WRITE, error_text(put < 0 ? errno : ENOSPC));
    data += put;
    size -= static_cast<size_t>(put);
  }
  return Status();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string temporary_directory() {
  const char* dir = getenv("TMPDIR");
  std::string out = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (out.back() != '/') out += '/';
  return out;
}

// ---- Streams lent to readers --------------------------------------------------------

std::mutex g_lent_mutex;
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
    const size_t span = std::min(size, replay->head.size() - replay->at);
    memcpy(buffer, replay->head.data() + replay->at, span);
    replay->at += span;
    return static_cast<ssize_t>(span);
  }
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

void install_cleanup_handlers() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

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

std::string open_failure(const std::string& path, int error) {
  return "cannot open '" + path + "': " + strerror(error);
}

std::optional<FileId> regular_file_id(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// ---- Input ------------------------------------------------------------------------

Input::~Input() {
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
  head_.resize(got);
  if (!status.ok()) return Status(FLT_ERR_READ, "cannot read '" + name_ + "': " + status.message());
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
        got = pread(fd_, head_.data(), head_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return Status(FLT_ERR_READ, "cannot read '" + name + "': " + error_text(errno));
      head_.resize(static_cast<size_t>(got));
      path_ = name == "-" ? proc_path_of(fd_) : name;
      if (own_fd_) close(fd_);
      fd_ = -1;
      return Status();
    }
  }
  stream_ = true;
  Status status = read_head();
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(g_lent_mutex);
  g_lent.push_back(this);
  listed_ = true;
  return Status();
}

tsras::Result<std::string> Input::seekable_path() {
  if (!stream_ || copy_fd_ >= 0) return path_;
  {
    std::lock_guard<std::mutex> lock(g_lent_mutex);
    if (lent_) return Status(FLT_ERR_READ, "'" + name_ + "' can be read only once");
  }
  const std::string directory = temporary_directory();
  const auto failure = [&](const std::string& why) {
    return Status(FLT_ERR_CREATE, "cannot keep a copy of '" + name_ + "' in '" + directory + "': " + why);
  };
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && !no_unnamed_files(errno)) return failure(error_text(errno));
  std::string path, name;
  if (fd >= 0 && proc_reachable(proc_path_of(fd))) {
    path = proc_path_of(fd);
  } else {
    if (fd >= 0) close(fd);
    std::string pattern = directory + "tsras-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return failure(error_text(errno));
    if (proc_reachable(proc_path_of(fd))) {
      unlink(pattern.c_str());
      path = proc_path_of(fd);
    } else {
      path = name = pattern;
      slot_ = register_temp(name);
    }
  }
  // The copy is the stream's bytes from the first: those kept, then the rest.
  Status status = write_fully(fd, head_.data(), head_.size());
  if (!status.ok()) status = failure(status.message());
  std::vector<uint8_t> buffer(256 * 1024);
  while (status.ok() && !ended_) {
    size_t got = 0;
    Status read = read_fully(fd_, buffer.data(), buffer.size(), &got, &ended_);
    if (!read.ok()) {
      status = Status(FLT_ERR_READ, "cannot read '" + name_ + "': " + read.message());
      break;
    }
    status = write_fully(fd, buffer.data(), got);
    if (!status.ok()) status = failure(status.message());
  }
  if (!status.ok()) {
    close(fd);
    if (!name.empty()) unlink(name.c_str());
    unregister_temp(slot_);
    slot_ = -1;
    return status;
  }
  if (own_fd_) close(fd_);
  fd_ = -1;
  copy_fd_ = fd;
  copy_name_ = name;
  path_ = path;
  return path_;
}

Status Input::named(Status status) const {
  if (status.ok() || path_.empty() || path_ == name_) return status;
  return Status(status.code(), replaced(status.message(), path_, name_));
}

// ---- InputFile --------------------------------------------------------------------

InputFile::~InputFile() {
  if (file_ != nullptr) fclose(file_);
}

Status InputFile::open(const std::string& path) {
  path_ = path;
  std::string copy;
  bool lent = false;
  {
    std::lock_guard<std::mutex> lock(g_lent_mutex);
    for (Input* input : g_lent) {
      if (input->name_ != path) continue;
      if (input->copy_fd_ >= 0) {
        copy = input->path_;
        break;
      }
      if (input->lent_) return Status(FLT_ERR_READ, "'" + path + "' can be read only once");
      const int fd = fcntl(input->fd_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return Status(FLT_ERR_OPEN, open_failure(path, errno));
      Replay* replay = new Replay{input->head_, 0, fd, input->ended_};
      cookie_io_functions_t io{replay_read, nullptr, nullptr, replay_close};
      file_ = fopencookie(replay, "r", io);
      if (file_ == nullptr) {
        replay_close(replay);
        return Status(FLT_ERR_NO_MEMORY, "out of memory");
      }
      input->lent_ = lent = true;
      break;
    }
  }
  if (!lent) {
    if (path == "-" && copy.empty()) {
      const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
      file_ = fd < 0 ? nullptr : fdopen(fd, "rb");
      if (file_ == nullptr) {
        const int error = errno;
        if (fd >= 0) close(fd);
        return Status(FLT_ERR_OPEN, open_failure(path, error));
      }
    } else {
      file_ = fopen(copy.empty() ? path.c_str() : copy.c_str(), "rbe");
      if (file_ == nullptr) return Status(FLT_ERR_OPEN, open_failure(path, errno));
    }
    struct stat st{};
    if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) return Status(FLT_ERR_OPEN, open_failure(path, EISDIR));
  }
  buffer_.resize(256 * 1024);
  setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  return Status();
}

// ---- Output targets ----------------------------------------------------------------

tsras::Result<OutputTarget> resolve_output(const std::string& name) {
  OutputTarget target;
  const auto descriptor = [&](int fd) -> tsras::Result<OutputTarget> {
    struct stat st{};
    if (fstat(fd, &st) != 0) return Status(FLT_ERR_CREATE, open_failure(name, errno));
    if (S_ISDIR(st.st_mode)) return Status(FLT_ERR_CREATE, "'" + name + "' is a directory");
    target.kind = OutputTarget::Kind::Descriptor;
    target.descriptor = fd;
    if (S_ISREG(st.st_mode)) target.id = FileId{st.st_dev, st.st_ino};
    target.key = "fd:" + std::to_string(fd);
    return target;
  };
  if (name == "-") return descriptor(STDOUT_FILENO);
  if (name.empty()) return Status(FLT_ERR_CREATE, "an empty name is no file");
  std::string at = name;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (std::optional<int> fd = descriptor_named(at)) return descriptor(*fd);
    struct stat st{};
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return Status(FLT_ERR_CREATE, open_failure(name, errno));
      if (base_of(at).empty()) return Status(FLT_ERR_CREATE, "'" + name + "' names a directory, not a file");
      target.kind = OutputTarget::Kind::Create;
      target.path = at;
      const std::string directory = real_path(directory_of(at));
      target.key = directory.empty() ? at : directory + "/" + base_of(at);
      return target;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t length = readlink(at.c_str(), link.data(), link.size());
      if (length < 0) return Status(FLT_ERR_CREATE, open_failure(name, errno));
      if (static_cast<size_t>(length) >= link.size()) return Status(FLT_ERR_CREATE, open_failure(name, ENAMETOOLONG));
      const std::string to(link.data(), static_cast<size_t>(length));
      at = !to.empty() && to[0] == '/' ? to : directory_of(at) + to;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return Status(FLT_ERR_CREATE, "'" + name + "' is a directory");
    if (!S_ISREG(st.st_mode)) {
      target.kind = OutputTarget::Kind::Special;
      target.path = name;
      target.key = "dev:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      return target;
    }
    target.id = FileId{st.st_dev, st.st_ino};
    target.kind = st.st_nlink > 1 ? OutputTarget::Kind::Linked : OutputTarget::Kind::Replace;
    target.path = at;
    target.mode = st.st_mode & 0777;
    const std::string directory = real_path(directory_of(at));
    target.key = directory.empty() ? at : directory + "/" + base_of(at);
    return target;
  }
  return Status(FLT_ERR_CREATE, open_failure(name, ELOOP));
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
  const std::string where = openable(directory);
  const auto failure = [&](int error) {
    return Status(FLT_ERR_CREATE, "cannot create a file in '" + where + "': " + error_text(error));
  };
  fd_ = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0 && proc_reachable(proc_path_of(fd_))) {
    path_ = proc_path_of(fd_);
    return Status();
  }
  if (fd_ < 0 && !no_unnamed_files(errno)) return failure(errno);
  if (fd_ >= 0) close(fd_);
  std::string pattern = directory + ".tsras-XXXXXX";
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return failure(errno);
  temp_name_ = path_ = pattern;
  slot_ = register_temp(temp_name_);
  return Status();
}

Status OutputFile::open(const std::string& target, Writer writer) {
  target_ = target;
  tsras::Result<OutputTarget> resolved = resolve_output(target);
  if (!resolved.ok()) return resolved.status();
  where_ = std::move(resolved.value());
  using Kind = OutputTarget::Kind;
  Status status;
  switch (where_.kind) {
    case Kind::Descriptor:
    case Kind::Special: {
      const int fd = where_.kind == Kind::Descriptor ? fcntl(where_.descriptor, F_DUPFD_CLOEXEC, 0)
                                                     : ::open(where_.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return Status(FLT_ERR_CREATE, open_failure(target, errno));
      if (writer == Writer::Stream) {
        fd_ = fd;
        direct_ = true;
      } else {
        dest_fd_ = fd;
        status = make_temporary(temporary_directory());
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

Status OutputFile::named(Status status) const {
  if (status.ok()) return status;
  return Status(status.code(), replaced(status.message(), path_, target_));
}

bool OutputFile::allocate_buffer() {
  // Not zero-filled: only the bytes written into it are ever read.
  if (!buffer_) buffer_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, kOutputBuffer)));
  pending_ = 0;
  return buffer_ != nullptr;
}

Status OutputFile::write_through(int fd, const uint8_t* data, size_t size) {
  Status status = write_fully(fd, data, size);
  if (!status.ok()) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + status.message());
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
  if (fstat(fd_, &st) != 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
  const off_t size = st.st_size;
  const bool rewrite = where_.kind == OutputTarget::Kind::Linked;
  if (rewrite) {
    // Take the room first, so a full disk fails before a byte is changed.
    if (fallocate(dest_fd_, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
      return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
    if (lseek(dest_fd_, 0, SEEK_SET) != 0)
      return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
  }
  for (off_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(kOutputBuffer)));
    const ssize_t got = pread(fd_, buffer_.get(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(got < 0 ? errno : EIO));
    Status status = write_through(dest_fd_, buffer_.get(), static_cast<size_t>(got));
    if (!status.ok()) return status;
    at += got;
  }
  if (rewrite && ftruncate(dest_fd_, size) != 0)
    return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
  const int closed = close(dest_fd_);
  dest_fd_ = -1;
  if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
  return Status();
}

// The finished temporary file under the final name.
Status OutputFile::put_in_place() {
  const bool fresh = where_.kind == OutputTarget::Kind::Create;
  fchmod(fd_, fresh ? g_new_file_mode : where_.mode);
  const std::string& final_name = where_.path;
  if (!temp_name_.empty()) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
    if (rename(temp_name_.c_str(), final_name.c_str()) != 0)
      return Status(FLT_ERR_CREATE, "cannot replace '" + target_ + "': " + error_text(errno));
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
  if (fresh && errno != EEXIST) return Status(FLT_ERR_CREATE, "cannot create '" + target_ + "': " + error_text(errno));
  std::string beside;
  for (int attempt = 0;; ++attempt) {
    beside = directory_of(final_name) + ".tsras-" + random_suffix();
    if (linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, beside.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 100)
      return Status(FLT_ERR_CREATE, "cannot replace '" + target_ + "': " + error_text(errno));
  }
  slot_ = register_temp(beside);
  const int renamed = rename(beside.c_str(), final_name.c_str());
  const int error = errno;
  if (renamed != 0) unlink(beside.c_str());
  unregister_temp(slot_);
  slot_ = -1;
  close(fd_);
  fd_ = -1;
  if (renamed != 0) return Status(FLT_ERR_CREATE, "cannot replace '" + target_ + "': " + error_text(error));
  return Status();
}

Status OutputFile::commit() {
  Status status = flush();
  if (!status.ok()) return status;
  if (direct_) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + error_text(errno));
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
