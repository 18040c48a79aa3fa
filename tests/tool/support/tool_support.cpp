// SPDX-License-Identifier: MIT
#include "tests/tool/support/tool_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/reachable_copy.h"


extern char** environ;

namespace tool_test {
namespace {

std::string slurp(const std::string& path) {
  const Bytes bytes = tsras_samples::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Waits for `pid` and reads back what it wrote.
Outcome collect(pid_t pid, const std::string& out_path, const std::string& err_path) {
  Outcome result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace

const char* tsras_path() { return TSRAS_EXE; }

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& directory) {
  Outcome result;
  ScratchDir capture;
  const std::string out_path = capture / "stdout", err_path = capture / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.err = std::string("cannot start ") + program + ": " + strerror(spawned);
    return result;
  }
  return collect(pid, out_path, err_path);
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

Outcome run_tsras(const Launch& launch) {
  Outcome result;
  ScratchDir capture;
  const std::string out_path = capture / "stdout", err_path = capture / "stderr";
  // Another user runs a copy of the tool and its libraries that it can reach.
  const tstest::ReachableCopy* copy = launch.unprivileged ? &tstest::reachable_copy(tsras_path(), TSRAS_LIB_DIR) : nullptr;
  std::vector<std::string> argv_storage = {copy != nullptr ? copy->program : tsras_path()};
  argv_storage.insert(argv_storage.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char* const* envp = copy != nullptr ? copy->environment.data() : environ;
  int feed[2] = {-1, -1};
  if (launch.pipe_input && pipe2(feed, O_CLOEXEC) != 0) {
    result.err = std::string("cannot make a pipe: ") + strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = launch.pipe_input ? feed[0] : open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);
    if (launch.file_size_limit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{rlim_t(launch.file_size_limit), rlim_t(launch.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(126);
    // tsras exits 0, 1 or 2; 126 and 127 say the child never became it.
    if (launch.unprivileged && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      dprintf(2, "cannot become uid 65534: %s\n", strerror(errno));
      _exit(126);
    }
    alarm(120);  // a tool that hangs dies of SIGALRM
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
      close(fd);
      const timespec none{};
      sigtimedwait(&pipe_signal, nullptr, &none);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (feeder.joinable()) feeder.join();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

Running::Running(const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage = {tsras_path()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    alarm(120);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

Running::~Running() {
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
    if (length <= 0) continue;
    const std::string file(target, static_cast<size_t>(length));
    if (file.rfind(directory + "/", 0) == 0 && file != except) found = true;
  }
  closedir(dir);
  return found;
}

bool Running::exited() {
  if (status_ >= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

int Running::kill_now() {
  if (status_ >= 0) return status_;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

Outcome tsras_measured(const std::vector<std::string>& args) {
  ScratchDir scratch;
  const std::string report = scratch / "rss";
  std::vector<std::string> launch = {report, tsras_path()};
  launch.insert(launch.end(), args.begin(), args.end());
  Outcome result = run(RSS_LAUNCHER_EXE, launch);
  const Bytes text = tsras_samples::read_file(report);
  result.max_rss_kib = text.empty() ? -1 : std::stol(std::string(text.begin(), text.end()));
  return result;
}

bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

Pixels read_png_rgba(const std::string& path) {
  Pixels pixels;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    pixels.error = image.message;
    return pixels;
  }
  image.format = PNG_FORMAT_RGBA;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr)) pixels.error = image.message;
  png_image_free(&image);
  return pixels;
}

PngLayout read_png_layout(const std::string& path) {
  PngLayout layout;
  const Bytes file = tsras_samples::read_file(path);
  // Signature, then chunks: length, type, data, CRC.
  size_t at = 8;
  while (at + 8 <= file.size()) {
    const uint32_t length = be32(&file[at]);
    const std::string type(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8);
    if (type == "IHDR" && at + 8 + 13 <= file.size()) {
      layout.bit_depth = file[at + 16];
      layout.color_type = file[at + 17];
    } else if (type == "PLTE") {
      layout.palette_entries = length / 3;
    } else if (type == "IDAT") {
      break;
    }
    at += 12 + size_t{length};
  }
  return layout;
}

Pnm read_pnm(const std::string& path) {
  Pnm pnm;
  const Bytes file = tsras_samples::read_file(path);
  if (file.size() < 3 || file[0] != 'P') {
    pnm.error = "not netpbm";
    return pnm;
  }
  pnm.type = static_cast<char>(file[1]);
  size_t at = 2;
  const auto token = [&]() {
    while (at < file.size() && (isspace(file[at]) || file[at] == '#')) {
      if (file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    std::string word;
    while (at < file.size() && !isspace(file[at])) word.push_back(static_cast<char>(file[at++]));
    return word;
  };
  if (pnm.type == '7') {
    for (std::string key = token(); !key.empty() && key != "ENDHDR"; key = token()) {
      const std::string value = token();
      if (key == "WIDTH") pnm.width = static_cast<uint32_t>(std::stoul(value));
      else if (key == "HEIGHT") pnm.height = static_cast<uint32_t>(std::stoul(value));
      else if (key == "DEPTH") pnm.depth = static_cast<uint32_t>(std::stoul(value));
      else if (key == "MAXVAL") pnm.maxval = static_cast<uint32_t>(std::stoul(value));
      else if (key == "TUPLTYPE") pnm.tuple_type = value;
    }
  } else {
    pnm.width = static_cast<uint32_t>(std::stoul(token()));
    pnm.height = static_cast<uint32_t>(std::stoul(token()));
    pnm.maxval = pnm.type == '4' ? 1 : static_cast<uint32_t>(std::stoul(token()));
    pnm.depth = pnm.type == '6' ? 3 : 1;
  }
  ++at;  // the one white-space byte before the raster
  pnm.raster.assign(file.begin() + static_cast<long>(std::min(at, file.size())), file.end());
  return pnm;
}

std::vector<uint32_t> ras_header(const Bytes& file) {
  std::vector<uint32_t> words;
  if (file.size() < 32) return words;
  for (size_t i = 0; i < 8; ++i) words.push_back(be32(&file[4 * i]));
  return words;
}

}  // namespace tool_test
