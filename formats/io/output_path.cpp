// SPDX-License-Identifier: MIT
#include "formats/io/output_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tsras_tool {
using namespace io;
namespace {

constexpr int kMaxLinks = 40;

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

// The output that is descriptor `fd`; `name` is what the user gave.
tsraster::Result<OutputTarget> descriptor_target(const std::string& name, int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return Status(FLT_ERR_CREATE, open_failure(name, errno));
  if (S_ISDIR(st.st_mode)) return Status(FLT_ERR_CREATE, quoted(name) + " is a directory");
  OutputTarget target;
  target.kind = OutputTarget::Kind::Descriptor;
  target.descriptor = fd;
  if (S_ISREG(st.st_mode)) target.id = FileId{st.st_dev, st.st_ino};
  target.key = "fd:" + std::to_string(fd);
  return target;
}

// The path symbolic link `at` (of lstat `st`) points to, relative ones taken
// from the link's directory.
tsraster::Result<std::string> link_destination(const std::string& name, const std::string& at, const struct stat& st) {
  std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
  const ssize_t length = readlink(at.c_str(), link.data(), link.size());
  if (length < 0) return Status(FLT_ERR_CREATE, open_failure(name, errno));
  if (static_cast<size_t>(length) >= link.size()) return Status(FLT_ERR_CREATE, open_failure(name, ENAMETOOLONG));
  const std::string to(link.data(), static_cast<size_t>(length));
  return !to.empty() && to[0] == '/' ? to : directory_of(at) + to;
}

// The kernel's rule for following symbolic link `at` (of lstat `link`): in a
// sticky directory that others may write, only a link of the follower or of
// the directory's owner.
Status may_follow(const std::string& name, const std::string& at, const struct stat& link) {
  struct stat directory{};
  if (stat(directory_or_current(directory_of(at)).c_str(), &directory) != 0)
    return Status(FLT_ERR_CREATE, open_failure(name, errno));
  const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  if (!shared || link.st_uid == geteuid() || link.st_uid == directory.st_uid) return Status();
  return Status(FLT_ERR_CREATE, "not following the symbolic link " + quoted(at) +
                                    ": it is in a sticky directory that others may write, and belongs to neither "
                                    "you nor the directory's owner");
}

// `at` is a file the user may not write, or one nobody may (see OutputTarget).
bool write_protected(const std::string& at, const struct stat& st) {
  if ((st.st_mode & 0222) == 0) return true;
  return faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// One name for the file at `at`, whichever way its directory is reached.
std::string path_key(const std::string& at) {
  const std::string directory = real_path(directory_of(at));
  return directory.empty() ? at : directory + "/" + base_of(at);
}

// The output `name` (met as `at`, of lstat `st`) that is no link: a special
// file, or a regular one that is replaced (or, hard-linked, written over).
tsraster::Result<OutputTarget> existing_target(const std::string& name, const std::string& at, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Status(FLT_ERR_CREATE, quoted(name) + " is a directory");
  OutputTarget target;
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
  target.owner = st.st_uid;
  target.group = st.st_gid;
  target.write_protected = write_protected(at, st);
  target.key = path_key(at);
  return target;
}

}  // namespace

// ---- Output targets ----------------------------------------------------------------

tsraster::Result<OutputTarget> resolve_output(const std::string& name) {
  if (name == "-") return descriptor_target(name, STDOUT_FILENO);
  if (name.empty()) return Status(FLT_ERR_CREATE, "an empty name is no file");
  std::string at = name;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (std::optional<int> fd = descriptor_named(at)) return descriptor_target(name, *fd);
    struct stat st{};
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return Status(FLT_ERR_CREATE, open_failure(name, errno));
      if (base_of(at).empty()) return Status(FLT_ERR_CREATE, quoted(name) + " names a directory, not a file");
      OutputTarget target;
      target.kind = OutputTarget::Kind::Create;
      target.path = at;
      target.key = path_key(at);
      return target;
    }
    if (!S_ISLNK(st.st_mode)) return existing_target(name, at, st);
    Status allowed = may_follow(name, at, st);
    if (!allowed.ok()) return allowed;
    tsraster::Result<std::string> to = link_destination(name, at, st);
    if (!to.ok()) return to.status();
    at = std::move(to.value());
  }
  return Status(FLT_ERR_CREATE, open_failure(name, ELOOP));
}

std::string replace_refusal(const OutputTarget& target, const std::string& name, Existing existing) {
  if (!holds_file(target) || existing == Existing::Replace) return "";
  if (existing == Existing::Keep) return "not replacing " + quoted(name) + ": it exists";
  return target.write_protected ? "not replacing " + quoted(name) + ": it is write-protected" : "";
}

}  // namespace tsras_tool
