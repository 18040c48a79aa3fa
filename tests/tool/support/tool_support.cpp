// SPDX-License-Identifier: MIT
#include "tests/tool/support/tool_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace tool_test {
namespace {

std::string slurp(const std::string& path) {
  const Bytes bytes = tsras_samples::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void remove_tree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st{};
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        chmod(child.c_str(), 0755);
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

Outcome tsras(const std::vector<std::string>& args, const std::string& directory) {
  return run(tsras_path(), args, directory);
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

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tsras-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) {
    chmod(path_.c_str(), 0755);
    remove_tree(path_);
  }
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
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
