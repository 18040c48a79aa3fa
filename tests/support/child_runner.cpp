// SPDX-License-Identifier: MIT
#include "tests/support/child_runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/reachable_copy.h"
#include "tests/support/temp_dir.h"

// Runs child processes and turns the way each one ends into a single status number. run() goes
// through posix_spawn, while run_tsras() forks so that limits, signals and the user can be set
// between fork and exec. Both send output to files in a temporary directory and read them back
// once the child is reaped, so a child that writes a lot never blocks on a full pipe. Running also
// forks but returns at once, and its child is reaped later by exited(), signal_and_wait() or
// kill_now(), which share the stored status.
extern char** environ;

namespace tstest {
namespace {

// A file that cannot be opened reads as an empty string, just like an empty file; tsras_measured()
// depends on this.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result is never negative: exit code 2 gives 2, death by SIGKILL gives 128 + 9 = 137. That
// leaves -1 free to mean "no status yet".
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The pointers refer into the strings of `storage`, so it must outlive the result and must not
// grow or change afterwards. The closing null is the end mark that exec requires.
std::vector<char*> argv_of(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

const char* tsras_path() { return TSRAS_EXE; }

std::string Outcome::describe() const {
  return "status " + std::to_string(status) + ", peak " + std::to_string(peak_kib) + " KiB, stderr: " + err;
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& directory) {
  Outcome result;
  TempDir capture;
  const std::string out_path = capture / "stdout", err_path = capture / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so the capture files are opened before the
  // directory changes. A relative `program` is looked up after the change.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(storage);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. The outcome keeps its status of
  // -1.
  if (spawned != 0) {
    result.err = std::string("cannot start ") + program + ": " + strerror(spawned);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_status(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

Outcome run_tsras(const Launch& launch) {
  Outcome result;
  TempDir capture;
  const std::string out_path = capture / "stdout", err_path = capture / "stderr";
  // Another user runs a copy of the tool and its libraries that it can reach.
  const ReachableCopy* copy = launch.unprivileged ? &reachable_copy(tsras_path(), TSRAS_LIB_DIR) : nullptr;
  std::vector<std::string> storage = {copy != nullptr ? copy->program : tsras_path()};
  storage.insert(storage.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = argv_of(storage);
  char* const* envp = copy != nullptr ? copy->environment.data() : environ;
  int feed[2] = {-1, -1};
  // With O_CLOEXEC both original ends vanish at exec, while the dup2 copy on descriptor 0 stays
  // open. A child that kept the write end would never see the end of its own input.
  if (launch.pipe_input && pipe2(feed, O_CLOEXEC) != 0) {
    result.err = std::string("cannot make a pipe: ") + strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = launch.pipe_input ? feed[0] : open("/dev/null", O_RDONLY);
    const int out = launch.stdout_fd >= 0 ? launch.stdout_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Ignored and default dispositions carry over execve, so both signals are set explicitly
    // either way; otherwise the child would inherit whatever this process uses.
    signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    signal(SIGXFSZ, launch.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
    // The limit covers every regular file the child writes, including the stdout and stderr
    // capture files.
    if (launch.file_size_limit > 0) {
      const rlimit limit{rlim_t(launch.file_size_limit), rlim_t(launch.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (launch.address_limit != 0) {
      const rlimit limit{launch.address_limit, launch.address_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    // The directory is entered before the user changes, so the original user's permissions decide
    // whether that works. In the change that follows, setuid comes last because it gives up the
    // privilege setgroups and setgid need.
    if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(126);
    // tsras exits 0, 1 or 2; 126 and 127 say the child never became it.
    if (launch.unprivileged && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      dprintf(2, "cannot become uid 65534: %s\n", strerror(errno));
      _exit(126);
    }
    alarm(120);  // a tool that hangs dies of SIGALRM
    // execve returns only on failure. _exit then ends the child without flushing stdio buffers
    // copied from the parent.
    execve(argv[0], argv.data(), envp);
    dprintf(2, "cannot execute %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    result.err = std::string("cannot fork: ") + strerror(errno);
    return result;
  }
  std::thread feeder;
  if (launch.pipe_input) {
    // The parent must drop its read end, or a write to a child that quit early would block forever
    // instead of failing with EPIPE.
    close(feed[0]);
    feeder = std::thread([&launch, fd = feed[1]] {
      // A reader that stops early makes the write fail with EPIPE; the
      // SIGPIPE it raises is blocked here and taken back before unblocking.
      sigset_t pipe_signal, old;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
      size_t at = 0;
      while (at < launch.input.size()) {
        const ssize_t put = write(fd, launch.input.data() + at, launch.input.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        at += static_cast<size_t>(put);
      }
      // Closing the write end is what gives the child its end of input.
      close(fd);
      // A zero timeout makes this a poll: it takes a pending SIGPIPE if there is one and returns
      // at once if not.
      const timespec none{};
      sigtimedwait(&pipe_signal, nullptr, &none);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Joining after the wait cannot hang on a child that left input unread: with the last reader
  // gone, a blocked write fails and the loop ends. The thread uses `launch` by reference, so it
  // must finish before this function returns.
  if (feeder.joinable()) feeder.join();
  result.status = exit_status(status);
  result.peak_kib = usage.ru_maxrss;
  if (launch.stdout_fd < 0) result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

Outcome tsras(const std::vector<std::string>& args, const std::string& directory) {
  return run(tsras_path(), args, directory);
}

Outcome tsras_unprivileged(const std::vector<std::string>& args) {
  Launch launch;
  launch.args = args;
  launch.unprivileged = geteuid() == 0;
  return run_tsras(launch);
}

Outcome tsras_measured(const std::vector<std::string>& args) {
  TempDir scratch;
  const std::string report = scratch / "rss";
  std::vector<std::string> launch = {report, tsras_path()};
  launch.insert(launch.end(), args.begin(), args.end());
  Outcome result = run(RSS_LAUNCHER_EXE, launch);
  const std::string text = slurp(report);
  // -1 marks a missing or empty report, as distinct from the 0 of a run that did not measure.
  result.peak_kib = text.empty() ? -1 : std::stol(text);
  return result;
}

namespace {

// A seccomp filter under which access() and faccessat() fail with ENOENT,
// which is how the tool finds out whether /proc/self/fd reaches a descriptor.
bool hide_proc() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  // On other architectures the filter cannot be built, and the Running child that asked for it
  // exits 126.
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr uint32_t kFail = SECCOMP_RET_ERRNO | ENOENT;
  // Jump counts are instructions to skip. A matching architecture skips 1, past the first allow; a
  // foreign one is allowed outright, since its call numbers mean something else. Each later pair
  // tests one call number: a match skips 0 and returns the error, a mismatch skips 1 to the next
  // test.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_access
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_access, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kFail),
#endif
#ifdef __NR_faccessat2
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kFail),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kFail),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // PR_SET_NO_NEW_PRIVS must come first, as it lets a process without privilege install a filter.
  // The filter stays in force across execve.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

}  // namespace

Running::Running(const std::vector<std::string>& args, const RunningSetup& setup) {
  std::vector<std::string> storage = {tsras_path()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(storage);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited TMPDIR is dropped only when a replacement follows, so the child never sees
    // both.
    if (setup.tmpdir.empty() || strncmp(*entry, "TMPDIR=", 7) != 0) environment.push_back(*entry);
  }
  if (!setup.tmpdir.empty()) environment.push_back("TMPDIR=" + setup.tmpdir);
  // Taken only after the last push_back, since growing `environment` would invalidate the
  // pointers.
  std::vector<char*> envp = argv_of(environment);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (setup.stderr_fd >= 0) {
      dup2(setup.stderr_fd, 2);
    } else if (!setup.stderr_file.empty()) {
      const int err = open(setup.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0) _exit(126);
      dup2(err, 2);
    }
    for (int signal_number : setup.ignored) signal(signal_number, SIG_IGN);
    const rlimit no_core{0, 0};  // a signal that dumps core leaves no file
    setrlimit(RLIMIT_CORE, &no_core);
    if (setup.without_proc && !hide_proc()) _exit(126);
    alarm(120);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Running::~Running() {
  // Nothing is left to kill if fork failed (pid_ is -1) or the child has already been reaped.
  if (pid_ > 0 && status_ < 0) kill_now();
}

bool Running::holds_file_in(const std::string& directory, const std::string& except) const {
  const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    char target[4096];
    const ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // The "." and ".." entries are not links, so readlink fails on them and they are skipped here.
    if (length <= 0) continue;
    const std::string file(target, static_cast<size_t>(length));
    // The added slash keeps "/tmp/a" from matching "/tmp/ab/x". An unlinked file still counts,
    // because its link target keeps the old path with " (deleted)" appended.
    if (file.rfind(directory + "/", 0) == 0 && file != except) found = true;
  }
  closedir(dir);
  return found;
}

bool Running::exited() {
  if (status_ >= 0) return true;
  int status = 0;
  // waitpid gives 0 while the child still runs. A child can be reaped only once, so its status is
  // kept and later calls answer from it.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = exit_status(status);
  return true;
}

int Running::signal_and_wait(int signal_number, int wait_ms) {
  if (status_ >= 0) return status_;
  kill(pid_, signal_number);
  // Polls every 10 ms: with wait_ms 50 it checks at about 0, 10, 20, 30 and 40 ms, and the return
  // below checks once more at about 50. With 0, only that last check happens.
  for (int waited = 0; waited < wait_ms; waited += 10) {
    if (exited()) return status_;
    usleep(10000);
  }
  return exited() ? status_ : -1;
}

int Running::kill_now() {
  if (status_ >= 0) return status_;
  // A child that ended by itself but was not yet reaped is unaffected by the signal, so its own
  // exit status is returned rather than 137.
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = exit_status(status);
  return status_;
}

}  // namespace tstest
