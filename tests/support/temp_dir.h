// SPDX-License-Identifier: MIT
// Scratch directories for the POSIX tests: made under $TMPDIR (or /tmp when
// it is unset or empty), removed with everything in them at the end of their
// scope, whatever permissions a test left on what is inside.
#ifndef TSRASTER_TESTS_SUPPORT_TEMP_DIR_H
#define TSRASTER_TESTS_SUPPORT_TEMP_DIR_H

#include <string>
#include <vector>

namespace tstest {

class TempDir {
 public:
  // Throws std::runtime_error when the directory cannot be made, so a test
  // fails at once instead of writing beside a path it does not own.
  explicit TempDir(const std::string& prefix = "tsraster-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries directly inside, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Whether anything (a file, a directory, ...) is at `path`.
bool exists(const std::string& path);

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_TEMP_DIR_H
