// SPDX-License-Identifier: MIT
#include "formats/io/temp_files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "formats/io/common.h"

namespace tsras_tool {
namespace io {
namespace {

// Named temporary files in flight, for the signal handler: fixed storage, so
// the handler touches no memory that a thread might be freeing.
constexpr int kSlotCount = 256;
constexpr size_t kSlotPath = 4096;
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  // Initialised, so the table is constant zeros: no page of its 1 MiB is
  // touched at start-up (a dynamic initialiser wrote every slot's state).
  char path[kSlotPath] = {};
};
Slot g_slots[kSlotCount];

std::atomic<void (*)(int)> g_interruption_note{nullptr};

void on_signal(int signal_number) {
  for (Slot& slot : g_slots) {
    if (slot.state.load() == kLive) unlink(slot.path);
  }
  void (*note)(int) = g_interruption_note.load();
  if (note != nullptr && (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP))
    note(signal_number);
  // Raised again at its default, the signal ends the process once the
  // handler returns (it is blocked until then), so the exit status names it.
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Every signal whose default action ends the process and that a handler can
// catch. SIGKILL cannot be caught; SIGSTOP and the job-control signals only
// stop it; SIGCHLD, SIGCONT, SIGURG and SIGWINCH do nothing by default.
std::vector<int> fatal_signals() {
  std::vector<int> out = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,
                          SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                          SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
  out.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  out.push_back(SIGPWR);
#endif
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) out.push_back(n);
  return out;
}

// O_TMPFILE unsupported by the kernel or the file system.
bool no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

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

std::string temporary_directory() {
  const char* dir = getenv("TMPDIR");
  std::string out = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (out.back() != '/') out += '/';
  return out;
}

int create_temporary(const std::string& directory, const std::string& prefix, bool keep_name, TemporaryFile* file) {
  *file = TemporaryFile();
  int fd = ::open(directory_or_current(directory).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && !no_unnamed_files(errno)) return errno;
  if (fd >= 0 && proc_reachable(proc_path_of(fd))) {
    file->fd = fd;
    file->path = proc_path_of(fd);
    return 0;
  }
  if (fd >= 0) close(fd);
  std::string pattern = directory + prefix + "XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  file->fd = fd;
  if (!keep_name && proc_reachable(proc_path_of(fd))) {
    unlink(pattern.c_str());
    file->path = proc_path_of(fd);
    return 0;
  }
  file->path = file->name = pattern;
  file->slot = register_temp(pattern);
  return 0;
}

}  // namespace io

void set_interruption_note(void (*note)(int signal_number)) { io::g_interruption_note = note; }

void install_cleanup_handlers() {
  const std::vector<int> signals = io::fatal_signals();
  struct sigaction action{};
  action.sa_handler = io::on_signal;
  // One cleanup at a time: the others wait until the process is gone.
  sigemptyset(&action.sa_mask);
  for (int signal_number : signals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : signals) {
    // A signal ignored at startup stays ignored (nohup, a shell's background
    // job, the tool's own SIGXFSZ), and one that a runtime already handles
    // (a sanitizer's fault handler) keeps its handler.
    struct sigaction current{};
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace tsras_tool
