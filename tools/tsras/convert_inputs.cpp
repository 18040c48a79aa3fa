// SPDX-License-Identifier: MIT
#include "tools/tsras/convert_inputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

namespace tsras_tool {
namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

// `name`'s last component and what precedes it, trailing slashes ignored.
std::string last_component(const std::string& name) {
  // For "a/b.ras//", end lands on the s and slash on the first '/', which gives "b.ras". An empty
  // name or one of slashes alone has no last component and gives "".
  size_t end = name.find_last_not_of('/');
  if (end == std::string::npos) return "";
  const size_t slash = name.rfind('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(start, end - start + 1);
}

// The stem of a file name: without its last extension (a leading dot is
// part of the name: ".profile" stays).
std::string stem_of(const std::string& base) {
  // Only the last dot counts, so "a.tar.gz" gives "a.tar".
  const size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string joined(const std::string& directory, const std::string& name) {
  return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

// State that one batch_inputs call shares over all its operands and recursion levels. `out` is
// borrowed; `entered` makes a directory reached from two operands contribute its files once, under
// the first.
struct Walk {
  std::vector<BatchInput>* out;
  std::optional<FileId> skip;
  std::set<DirectoryId> entered;
};

// A failure becomes an entry of the list, in the place where it happened, so the walk carries on
// and the caller meets it in order.
void fail(Walk* walk, const std::string& path, const std::string& message) {
  BatchInput input;
  input.path = path;
  input.failure = Status(FLT_ERR_OPEN, message);
  walk->out->push_back(std::move(input));
}

// The files under `path` (the directory `id`), their mirror names below
// `mirror` ("" or "top/sub/"). The directory is read whole and closed
// before anything below it is entered, so a walk holds one descriptor
// however deep the tree.
void walk_directory(Walk* walk, const std::string& path, const DirectoryId& id, const std::string& mirror) {
  // Marked before it is opened, so a directory that leads back to itself ends the recursion here.
  // A repeat is passed over silently.
  if (!walk->entered.insert(id).second) return;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return fail(walk, path, "cannot read the directory: " + io::error_text(errno));
  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    Entry e{entry->d_name, {}};
    // The link itself is examined, not its target, so the test below drops symbolic links along
    // with devices, FIFOs and sockets.
    if (fstatat(dirfd(dir), entry->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(walk, joined(path, entry->d_name), open_failure(joined(path, entry->d_name), errno));
      continue;
    }
    if (S_ISREG(e.st.st_mode) || S_ISDIR(e.st.st_mode)) entries.push_back(std::move(e));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) fail(walk, path, "cannot read the directory: " + io::error_text(read_error));
  // readdir promises no order; sorting by name makes the batch the same on every run.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    const std::string below = joined(path, e.name);
    if (S_ISDIR(e.st.st_mode)) {
      // Tested only on directories met below an operand: the skipped directory is still walked
      // when it is itself an operand.
      if (walk->skip && walk->skip->device == e.st.st_dev && walk->skip->inode == e.st.st_ino) continue;
      walk_directory(walk, below, {e.st.st_dev, e.st.st_ino}, mirror + e.name + "/");
      continue;
    }
    BatchInput input;
    input.path = below;
    input.mirror = mirror + stem_of(e.name);
    input.found = true;
    walk->out->push_back(std::move(input));
  }
}

}  // namespace

Status read_name_list(const std::string& list, bool null, std::vector<std::string>* names) {
  FILE* file = list == "-" ? stdin : fopen(list.c_str(), "rb");
  if (file == nullptr) return Status(FLT_ERR_OPEN, open_failure(list, errno));
  const int end = null ? '\0' : '\n';
  std::string name;
  // c stays an int so that a 0xFF byte in a name is not taken for EOF.
  for (int c = getc(file); c != EOF; c = getc(file)) {
    if (c != end) {
      name += static_cast<char>(c);
    } else if (!name.empty()) {
      names->push_back(std::move(name));
      // A moved-from string has unspecified contents, so it is emptied before the next name is
      // gathered.
      name.clear();
    }
  }
  // The last name may lack its terminator.
  if (!name.empty()) names->push_back(std::move(name));
  const bool failed = ferror(file) != 0;
  const int error = errno;
  if (file != stdin) fclose(file);
  if (failed) return Status(FLT_ERR_READ, "cannot read " + quoted(list) + ": " + io::error_text(error));
  return Status();
}

std::vector<BatchInput> batch_inputs(const std::vector<std::string>& operands, bool recursive,
                                     const std::optional<FileId>& skip) {
  std::vector<BatchInput> out;
  Walk walk{&out, skip, {}};
  for (const std::string& operand : operands) {
    struct stat st{};
    // stat follows links, unlike the walk below. An operand that stat cannot find falls through
    // and is listed as a plain file with no failure set; "-" is never looked up.
    if (operand != "-" && stat(operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!recursive) {
        fail(&walk, operand, "is a directory (-r converts the files under it)");
        continue;
      }
      const std::string top = last_component(operand);
      const std::string mirror = top.empty() || top == "." || top == ".." ? "" : top + "/";
      walk_directory(&walk, operand, {st.st_dev, st.st_ino}, mirror);
      continue;
    }
    BatchInput input;
    input.path = operand;
    input.mirror = stem_of(last_component(operand));
    out.push_back(std::move(input));
  }
  return out;
}

// Works from the leaf up: "a/b/c" recurses to "a/b", then "a", until a directory exists or no
// parent is left, and creates them on the way back. A parent's failure is returned unchanged, so
// `failed` holds the level that was refused.
Status make_directories(const std::string& directory, std::string* failed) {
  const auto refused = [&](const std::string& why) {
    if (failed != nullptr) *failed = directory;
    return Status(FLT_ERR_CREATE, tsraster::detail::about(directory, "cannot create the directory: " + why));
  };
  struct stat st{};
  if (stat(directory.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? Status() : refused("it exists and is not a directory");
  // Trailing slashes are passed over first: "a/b//" has the parent "a". A slash at position 0 is
  // the root, which needs no creating.
  const size_t end = directory.find_last_not_of('/');
  const size_t slash = end == std::string::npos ? std::string::npos : directory.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    Status parent = make_directories(directory.substr(0, slash), failed);
    if (!parent.ok()) return parent;
  }
  if (mkdir(directory.c_str(), 0777) == 0) return Status();
  // Kept because the stat below overwrites errno.
  const int error = errno;
  // Another conversion of the batch may have made it meanwhile.
  if (error == EEXIST && stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
  return refused(io::error_text(error));
}

}  // namespace tsras_tool
