// SPDX-License-Identifier: MIT
// Files of a conversion: the output, written under a temporary name beside
// its target and renamed into place only on success, and buffered input.
#ifndef TSRASTER_TOOLS_TSRAS_FILES_H
#define TSRASTER_TOOLS_TSRAS_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <tsraster/host.h>

namespace tsras_tool {

using tsras::Status;

// Removes the temporary files still open when SIGINT, SIGTERM or SIGHUP
// arrive, then lets the signal end the process. Call once, early.
void install_cleanup_handlers();

// The output of one conversion. open() creates an empty temporary file in the
// target's directory (mkstemp); write() buffers 1 MiB at a time; commit()
// flushes, gives the file the target's mode and renames it over the target.
// Until commit() succeeds the target is untouched, and the destructor removes
// the temporary file. A target that exists and is not a regular file (a
// device, a FIFO) cannot be replaced: it is written directly instead.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status open(const std::string& target);
  // The temporary file's name, for writers that open it by name themselves.
  const std::string& temp_path() const { return temp_; }
  const std::string& target() const { return target_; }

  Status write(const void* data, size_t size);
  Status flush();
  Status commit();

 private:
  Status write_through(const uint8_t* data, size_t size);
  void discard();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int slot_ = -1;  // in the cleanup registry
  struct FreeBlock {
    void operator()(uint8_t* block) const { std::free(block); }
  };
  bool allocate_buffer();
  std::unique_ptr<uint8_t, FreeBlock> buffer_;  // 1 MiB, 64-byte aligned
  size_t pending_ = 0;
  bool committed_ = false;
  bool direct_ = false;  // writing the target itself, not a temporary file
};

// A read-only input with a large stdio buffer.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  Status open(const std::string& path);
  FILE* get() const { return file_; }
  const std::string& path() const { return path_; }

 private:
  FILE* file_ = nullptr;
  std::string path_;
  std::vector<char> buffer_;
};

// "cannot open 'x': No such file or directory".
std::string open_failure(const std::string& path, int error);

// Whether two names refer to the same existing file (same device and inode).
bool same_file(const std::string& a, const std::string& b);

// Reads the mode new files get (0666 less the umask). Call once, early, from
// one thread: reading the umask means setting it.
void capture_umask();

}  // namespace tsras_tool

#endif  // TSRASTER_TOOLS_TSRAS_FILES_H
