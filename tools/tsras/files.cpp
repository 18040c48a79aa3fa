// SPDX-License-Identifier: MIT
#include "tools/tsras/files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tsras_tool {
namespace {

// Temporary files in flight, for the signal handler: fixed storage, so the
// handler touches no memory that a thread might be freeing.
constexpr int kSlotCount = 256;
// Includes the terminating NUL, so the longest path that fits has 4095 bytes.
constexpr size_t kSlotPath = 4096;
// A slot goes from kFree to kFilling while its path is copied, then to kLive, and back to kFree.
// The path may be read only in kLive.
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[kSlotPath];
};
Slot g_slots[kSlotCount];

// Mode for a target that does not exist yet; commit() needs it because mkostemp creates files as
// 0600. This default holds until capture_umask() runs.
mode_t g_new_file_mode = 0644;

// Claims a slot without a lock, since the signal handler could deadlock on one. Returns -1 when
// the path is too long or no slot is free; unregister_temp accepts that value.
int register_temp(const std::string& path) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlotCount; ++i) {
    // Reset on each turn, because a failed exchange stores the slot's current state here.
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      // Published only after the copy, so a handler that sees kLive sees the whole path.
      g_slots[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

// Call it once the temporary name is gone, by unlink or rename; until then the handler must still
// be able to find it.
void unregister_temp(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree);
}

// Restricted to calls allowed in a signal handler: lock-free atomics, unlink, signal and raise.
void on_signal(int signal_number) {
  for (Slot& slot : g_slots) {
    if (slot.state.load() == kLive) unlink(slot.path);
  }
  ::signal(signal_number, SIG_DFL);
  // The signal is blocked while its handler runs, so this one is delivered on return and ends the
  // process with the status its parent expects.
  raise(signal_number);
}

constexpr size_t kOutputBuffer = 1 << 20;

}  // namespace

void install_cleanup_handlers() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

// With a umask of 022 the mode becomes 0666 & ~022 = 0644.
void capture_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  g_new_file_mode = 0666 & ~mask;
}

std::string open_failure(const std::string& path, int error) {
  return "cannot open '" + path + "': " + strerror(error);
}

// False when either name cannot be examined, so an output that does not exist yet matches nothing.
// Links are followed.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---- OutputFile ------------------------------------------------------------------

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // In direct mode temp_ holds the target's own name, which must not be removed.
  if (!temp_.empty() && !direct_) unlink(temp_.c_str());
  unregister_temp(slot_);
  slot_ = -1;
  temp_.clear();
}

// On failure, whatever was already opened or created stays recorded in the members, and the
// destructor cleans it up.
Status OutputFile::open(const std::string& target) {
  target_ = target;
  const size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return Status(FLT_ERR_CREATE, "'" + target + "' names a directory, not a file");
  struct stat st{};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Status(FLT_ERR_CREATE, "'" + target + "' is a directory");
    // Renaming over a device or a FIFO would replace it with a regular file.
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      return Status(FLT_ERR_CREATE, "cannot open '" + target + "': " + strerror(error));
    }
    direct_ = true;
    // Lets writers that use temp_path() reach the device or FIFO by name.
    temp_ = target;
    if (!allocate_buffer()) return Status(FLT_ERR_NO_MEMORY, "out of memory");
    return Status();
  }
  // "out/x.png" gives "out/.x.png.tmp-XXXXXX". Staying in the target's directory keeps both names
  // on one file system, which rename requires.
  std::string pattern = (slash == std::string::npos ? std::string() : directory) + "." + base + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    return Status(FLT_ERR_CREATE, "cannot create a file in '" + directory + "': " + strerror(error));
  }
  temp_ = name.data();
  slot_ = register_temp(temp_);
  if (!allocate_buffer()) return Status(FLT_ERR_NO_MEMORY, "out of memory");
  return Status();
}

bool OutputFile::allocate_buffer() {
  // Not zero-filled: only the bytes written into it are ever read.
  if (!buffer_) buffer_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, kOutputBuffer)));
  pending_ = 0;
  return buffer_ != nullptr;
}

// Loops because write may accept only part of the data. A return of 0 counts as a full disk, as
// retrying it could go on forever.
Status OutputFile::write_through(const uint8_t* data, size_t size) {
  while (size != 0) {
    const ssize_t put = ::write(fd_, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int error = put < 0 ? errno : ENOSPC;
      return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + strerror(error));
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return Status();
}

Status OutputFile::write(const void* data, size_t size) {
  // The buffer is filled to the brim before it is written, so every write but
  // the last is a whole buffer at a file offset that is a multiple of its
  // size: the kernel's copies then stay in step with the page cache.
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const size_t room = kOutputBuffer - pending_;
    // With 1048570 bytes pending, 10 more split into 6 that fill the buffer and 4 that wait in it
    // after the flush.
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
  Status status = write_through(buffer_.get(), pending_);
  pending_ = 0;
  return status;
}

// Any early return leaves committed_ false, so the destructor discards the temporary file.
Status OutputFile::commit() {
  Status status = flush();
  if (!status.ok()) return status;
  if (direct_) {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + strerror(errno));
    temp_.clear();
    committed_ = true;
    return Status();
  }
  // The target keeps its mode when it exists; a new one gets the usual mode.
  struct stat st{};
  const mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : g_new_file_mode;
  // Set before the rename, so the target does not appear under its final name with the temporary
  // file's mode.
  fchmod(fd_, mode);
  const int closed = close(fd_);
  // Cleared before the result is checked: the descriptor must not be closed again by discard().
  // close can report a write error that came late.
  fd_ = -1;
  if (closed != 0) return Status(FLT_ERR_WRITE, "cannot write '" + target_ + "': " + strerror(errno));
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    return Status(FLT_ERR_CREATE, "cannot replace '" + target_ + "': " + strerror(error));
  }
  // After the rename, a signal arriving before this line finds no file under the temporary name.
  unregister_temp(slot_);
  slot_ = -1;
  temp_.clear();
  committed_ = true;
  return Status();
}

// ---- InputFile -------------------------------------------------------------------

InputFile::~InputFile() {
  // The stream uses buffer_, so it must be closed here, before the members are destroyed.
  if (file_ != nullptr) fclose(file_);
}

Status InputFile::open(const std::string& path) {
  path_ = path;
  file_ = fopen(path.c_str(), "rbe");
  if (file_ == nullptr) return Status(FLT_ERR_OPEN, open_failure(path, errno));
  struct stat st{};
  // fopen can open a directory for reading and fail only at the first read; this reports it at
  // once.
  if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) return Status(FLT_ERR_OPEN, open_failure(path, EISDIR));
  buffer_.resize(256 * 1024);
  // setvbuf has to come before the first read from the stream.
  setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  return Status();
}

}  // namespace tsras_tool
