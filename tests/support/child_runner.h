// SPDX-License-Identifier: MIT
// The one child-process runner of the POSIX tests: tsras (or any program)
// started with chosen standard streams, limits and user, and its exit
// status, output, errors and peak memory read back.
#ifndef TSRASTER_TESTS_SUPPORT_CHILD_RUNNER_H
#define TSRASTER_TESTS_SUPPORT_CHILD_RUNNER_H

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tstest {

// tsras as built.
const char* tsras_path();

struct Outcome {
  int status = -1;    // exit status; 128 + n when killed by signal n
  std::string out, err;
  long peak_kib = 0;  // the child's peak resident set, when the run measured it
  std::string describe() const;
};

// Runs `program` with `args` in `directory` (empty: the current one), its
// standard input /dev/null.
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& directory = "");

// How to start tsras.
struct Launch {
  std::vector<std::string> args;
  std::string directory{};     // where it runs; empty: here
  // Standard input: these bytes through a pipe (which cannot seek), fed by a
  // thread of this process; /dev/null when `pipe_input` is false.
  bool pipe_input = false;
  std::vector<uint8_t> input{};
  int stdout_fd = -1;          // standard output; -1: a file the outcome reads back
  bool ignore_sigpipe = false; // SIGPIPE ignored, so a write to a closed pipe fails with EPIPE
  // RLIMIT_FSIZE in bytes; 0: no limit. A write past it raises SIGXFSZ, which
  // kills a child that leaves the signal at its default; ignored, the write
  // fails with EFBIG.
  long file_size_limit = 0;
  bool ignore_sigxfsz = false; // the child starts with SIGXFSZ ignored; otherwise at its default
  rlim_t address_limit = 0;    // RLIMIT_AS in bytes; 0: no limit
  // Run as uid and gid 65534 (when this process is root): for tests of what
  // permissions refuse, which root would pass by. The child that cannot
  // become that user says why on its stderr and exits 126.
  bool unprivileged = false;
};
// Runs tsras as `launch` says; the outcome's peak_kib is what wait4 reports
// (which counts this process's memory up to the exec; see tsras_measured).
Outcome run_tsras(const Launch& launch);
// Runs tsras with `args` in `directory`.
Outcome tsras(const std::vector<std::string>& args, const std::string& directory = "");
// Runs tsras as an unprivileged user (uid and gid 65534) when this process
// is root, as itself otherwise. The files it needs must be open to others.
Outcome tsras_unprivileged(const std::vector<std::string>& args);
// Runs tsras through rss_launcher, which measures its peak memory alone
// (a child started from this process would count this process's too).
Outcome tsras_measured(const std::vector<std::string>& args);

// How a Running tsras starts, beyond its arguments.
struct RunningSetup {
  std::string tmpdir{};          // its $TMPDIR; empty: this process's
  // /proc/self/fd out of its reach (access() fails with ENOENT), as where
  // /proc is missing: its temporary files are then named ones.
  bool without_proc = false;
  std::vector<int> ignored{};    // signals it starts with ignored
  // Its standard error: this descriptor (a pseudo-terminal, say) when >= 0,
  // else the file `stderr_file` (created or truncated) when given, else
  // /dev/null.
  int stderr_fd = -1;
  std::string stderr_file{};
};

// A tsras started and left running, for tests that stop it midway. Its
// standard input and output are /dev/null, its standard error as RunningSetup
// says. The destructor kills it if it still runs.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args, const RunningSetup& setup = {});
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t pid() const { return pid_; }
  // Whether the process has one of its descriptors open on a file under
  // `directory` other than `except`.
  bool holds_file_in(const std::string& directory, const std::string& except) const;
  bool exited();  // without waiting
  // SIGKILL, then the exit status (128 + 9).
  int kill_now();
  // Sends `signal_number`; then the exit status, or -1 when it still runs
  // after `wait_ms` milliseconds.
  int signal_and_wait(int signal_number, int wait_ms);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_CHILD_RUNNER_H
