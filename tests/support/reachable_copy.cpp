// SPDX-License-Identifier: MIT
#include "tests/support/reachable_copy.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "tests/support/temp_dir.h"

// Copies a program and its shared libraries into one temporary directory and prepares an
// environment that makes the copy load those libraries. The first call makes the directory, copies
// the libraries and collects the environment strings; a later call with another program adds just
// that program. One Copies object holds all of it behind a lock, and an exit handler removes only
// the directory.
extern char** environ;

namespace tstest {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

struct Copies {
  std::mutex lock;
  std::unique_ptr<TempDir> dir;
  std::vector<std::string> environment_storage;
  std::map<std::string, ReachableCopy> made;  // by program path
};

Copies& copies() {
  static Copies* all = new Copies;  // never destroyed: children may still run at exit
  return *all;
}

void copy_into(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(to, mode, error);
  if (error) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string() + ": " + error.message());
}

void make_open_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path + ": " + strerror(errno));
  chmod(path.c_str(), 0755);  // whatever the umask took away
}

void remove_at_exit() { copies().dir.reset(); }

}  // namespace

const ReachableCopy& reachable_copy(const std::string& program, const std::string& library_dir) {
  Copies& all = copies();
  std::lock_guard<std::mutex> hold(all.lock);
  // A program asked for before under the same path string gets its first copy back, and
  // library_dir is not looked at.
  if (auto found = all.made.find(program); found != all.made.end()) return found->second;
  if (!all.dir) {
    all.dir = std::make_unique<TempDir>("tsraster-reachable");
    make_open_directory(all.dir->path());
    make_open_directory(*all.dir / "bin");
    make_open_directory(*all.dir / "lib");
    std::atexit(remove_at_exit);
    for (const fs::directory_entry& entry : fs::directory_iterator(library_dir)) {
      const std::string name = entry.path().filename().string();
      // A version may follow the .so, so libx.so.1 matches too; a symbolic link to a regular file
      // passes and is copied as a whole file.
      if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos && entry.is_regular_file())
        copy_into(entry.path(), fs::path(*all.dir / "lib") / name, kOpenToAll);
    }
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      // The old value is left out so that the LD_LIBRARY_PATH added below is the only one.
      if (entry.rfind("LD_LIBRARY_PATH=", 0) == 0 || entry.rfind("TSRAS_MODULE=", 0) == 0) continue;
      all.environment_storage.push_back(entry);
    }
    all.environment_storage.push_back("LD_LIBRARY_PATH=" + (*all.dir / "lib"));
  }
  ReachableCopy copy;
  copy.program = *all.dir / ("bin/" + fs::path(program).filename().string());
  copy_into(program, copy.program, kOpenToAll);
  // The pointers lead into environment_storage, which all copies share and which must not change
  // once filled: growth could move the strings and leave earlier copies with dangling pointers.
  for (std::string& entry : all.environment_storage) copy.environment.push_back(entry.data());
  copy.environment.push_back(nullptr);
  // Map nodes do not move, so the returned reference stays valid when later programs are added.
  return all.made.emplace(program, std::move(copy)).first->second;
}

}  // namespace tstest
