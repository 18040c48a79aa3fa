// SPDX-License-Identifier: MIT
// The output file of a conversion. It is written so that the path the user
// named keeps what it is (a symbolic link stays a link, a hard-linked file
// keeps its inode, a device or pipe is written in place) and a failed
// conversion leaves no partial file where that can be had.
#ifndef TSRASTER_FORMATS_IO_ATOMIC_FILE_H
#define TSRASTER_FORMATS_IO_ATOMIC_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "formats/io/output_path.h"

namespace tsras_tool {

// Reads the mode new files get (0666 less the umask). Call once, early: where
// /proc/self/status does not show the umask, reading it means setting it,
// which other threads would see.
void capture_umask();

// The output of one conversion, put where resolve_output() says.
//
// Output that can be atomic is: Replace and Create write an unnamed temporary
// file (O_TMPFILE, in the final name's directory) that commit() links in, so
// until then the target is untouched, and nothing is left behind when the
// conversion fails or the process is killed. Where the file system has no
// unnamed files, a short named one (".tsras-XXXXXX", whatever the length of
// the target's name) is used and removed on failure and on SIGINT, SIGTERM
// and SIGHUP. Linked targets are rewritten only in commit(), after the
// conversion succeeded. Descriptor and Special targets get the bytes as they
// come, except from a writer that opens the file by name (the module), whose
// output goes to a temporary file and is copied there in commit(). A
// Descriptor target that is a regular file (standard output redirected to
// one) is written only in commit() too, from a temporary file: what a failed
// conversion leaves there is what was there before. Such temporary files are
// made in $TMPDIR.
//
// Messages name the target as the user gave it, never a temporary file; a
// failure writing a temporary file in $TMPDIR names that directory.
class OutputFile {
 public:
  // How the bytes arrive: through write(), or written by a saver that opens
  // path() itself.
  enum class Writer { Stream, ByName };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // `existing` says what to do with a regular file at the target: refused,
  // the target is left as it is.
  Status open(const std::string& target, Writer writer = Writer::Stream,
              Existing existing = Existing::ReplaceWritable);
  const std::string& target() const { return target_; }
  // Writer::ByName: the name to write ("/proc/self/fd/N" of the temporary
  // file, or its short name).
  const std::string& path() const { return path_; }
  // `status` with path() replaced by target().
  Status with_target_name(Status status) const;

  // A failure of the conversion after open(), with what it left at a stream
  // target: the bytes already sent ("...; 2097152 bytes had already been
  // written to standard output, which cannot take them back"), or that
  // nothing was, where the output waited in a temporary file.
  Status failed(Status status) const;

  // write() buffers 1 MiB at a time.
  Status write(const void* data, size_t size);
  Status flush();
  Status commit();

 private:
  Status make_temporary(const std::string& directory);
  Status write_through(int fd, const uint8_t* data, size_t size);
  Status copy_out();
  Status put_in_place();
  mode_t keep_owner();
  void discard();
  Status write_failure(int fd, const std::string& why) const;
  std::string shown_target() const;

  std::string target_;
  OutputTarget where_;
  int fd_ = -1;          // what write() fills: the temporary file, or the target itself
  int dest_fd_ = -1;     // the target, when the temporary file is copied into it
  bool direct_ = false;  // fd_ is the target itself
  std::string path_;     // the temporary file's name for a saver
  std::string spool_dir_;  // $TMPDIR, when the temporary file is there
  Existing existing_ = Existing::ReplaceWritable;
  uint64_t sent_ = 0;      // bytes written to a direct target
  std::string temp_name_;  // a named temporary file, removed unless committed
  int slot_ = -1;          // in the cleanup registry
  struct FreeBlock {
    void operator()(uint8_t* block) const { std::free(block); }
  };
  bool allocate_buffer();
  std::unique_ptr<uint8_t, FreeBlock> buffer_;  // 1 MiB, 64-byte aligned
  size_t pending_ = 0;
  bool committed_ = false;
};

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_IO_ATOMIC_FILE_H
