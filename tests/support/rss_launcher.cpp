// SPDX-License-Identifier: MIT
// rss_launcher OUT PROGRAM ARGS...: runs PROGRAM and writes its peak resident
// set (KiB) to OUT; exits with PROGRAM's status.
//
// A child's ru_maxrss counts the memory of whatever process it was forked
// from, up to its exec. Started from this small program, PROGRAM's figure is
// its own, however large the process that started the launcher.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: rss_launcher OUT PROGRAM ARGS...\n");
    return 125;
  }
  const pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) return 125;
  fprintf(out, "%ld\n", usage.ru_maxrss);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
