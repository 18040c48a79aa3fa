// SPDX-License-Identifier: MIT
// Files of a conversion. An output is written so that the path the user
// named keeps what it is (a symbolic link stays a link, a hard-linked file
// keeps its inode, a device or pipe is written in place) and a failed
// conversion leaves no partial file where that can be had. An input is read
// by name when it is a regular file, and once, from its descriptor, when it
// is a pipe, a FIFO, a terminal or standard input ("-").
#ifndef TSRASTER_FORMATS_IO_ATOMIC_FILE_H
#define TSRASTER_FORMATS_IO_ATOMIC_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tsraster/host.h>

namespace tsras_tool {

using tsras::Status;

// Removes the named temporary files still in flight when SIGINT, SIGTERM or
// SIGHUP arrive, then lets the signal end the process. Call once, early.
// (Unnamed temporary files need no removal: they vanish with the process.)
void install_cleanup_handlers();

// Reads the mode new files get (0666 less the umask). Call once, early: where
// /proc/self/status does not show the umask, reading it means setting it,
// which other threads would see.
void capture_umask();

// "cannot open 'x': No such file or directory".
std::string open_failure(const std::string& path, int error);

// An existing file, by device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

// The identity of `path` (symbolic links followed) when it is a regular
// file: only a regular file holds data that an output could overwrite.
std::optional<FileId> regular_file_id(const std::string& path);

// ---- Inputs -----------------------------------------------------------------------

// One input of a command, by the name the user gave ("-": standard input).
//
// A regular file is examined and closed again; readers open it by name.
// Anything else (standard input, a pipe, a FIFO, a terminal) can be read only
// once: it stays open, the bytes taken to recognise it are kept, and while the
// Input lives an InputFile opened under its name reads those bytes and then
// the rest of the same descriptor. Readers that seek (the module, measure_file())
// get seekable_path(), for which such an input is first copied whole into an
// unnamed temporary file.
class Input {
 public:
  // Bytes kept from the start: a Sun Raster header.
  static constexpr size_t kHeadBytes = 32;

  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  Status open(const std::string& name);
  const std::string& name() const { return name_; }
  // The first kHeadBytes bytes, or all of a shorter input.
  const std::vector<uint8_t>& head() const { return head_; }
  // Set for a regular file (standard input too, when it is one).
  const std::optional<FileId>& id() const { return id_; }
  bool stream() const { return stream_; }
  // The name for readers that open it through InputFile: a stream's own
  // name (it is lent to them), or the file's.
  const std::string& reader_path() const { return stream_ ? name_ : path_; }

  // A name to open and seek: the file's own, or "/proc/self/fd/N" of the
  // copy of a stream (made on the first call).
  tsras::Result<std::string> seekable_path();
  // `status` with the name seekable_path() gave replaced by name(), so a
  // message never names the copy.
  Status named(Status status) const;

 private:
  friend class InputFile;
  Status read_head();

  std::string name_;
  std::vector<uint8_t> head_;
  std::optional<FileId> id_;
  bool stream_ = false;
  bool ended_ = false;   // the stream ended within head_
  bool lent_ = false;    // an InputFile has taken the descriptor
  bool listed_ = false;  // in the registry InputFile consults
  int fd_ = -1;          // the stream, still unread past head_
  bool own_fd_ = false;  // not standard input's
  std::string path_;     // what seekable_path() gives
  int copy_fd_ = -1;     // the copy of a stream
  std::string copy_name_;  // its name, when it could not be left unnamed
  int slot_ = -1;          // in the cleanup registry
};

// A read-only input with a large stdio buffer, as the PNG and netpbm readers
// use it. "-" is standard input; a name an Input has open as a stream reads
// through that Input (see above).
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

// ---- Outputs ----------------------------------------------------------------------

// Where a named output ends up, decided before anything is written.
struct OutputTarget {
  enum class Kind {
    // "-", or a name for an open descriptor (/dev/stdout, /dev/fd/N,
    // /proc/self/fd/N): written to that descriptor as the bytes come.
    Descriptor,
    // A device, FIFO or socket, possibly behind symbolic links: written in
    // place (renaming over it would replace it with a regular file).
    Special,
    // A regular file with other hard links: the conversion goes to an
    // unnamed temporary file first, then is copied over the file's bytes,
    // so every name keeps seeing the same inode.
    Linked,
    // A regular file: a temporary file beside it takes its place, with its
    // permission bits (not setuid, setgid or sticky).
    Replace,
    // Nothing there yet: a temporary file takes the name.
    Create,
  };
  Kind kind = Kind::Create;
  // Linked, Replace, Create: the final name, after every symbolic link, whose
  // directory holds the temporary file. Special: the name as given.
  std::string path;
  int descriptor = -1;          // Descriptor
  std::optional<FileId> id;     // the regular file there now, if any
  mode_t mode = 0;              // Replace: the permission bits to keep
  // Equal for two outputs that land in the same place: the real path of the
  // final name's directory and the name in it, or "fd:N".
  std::string key;
};

// Follows `name` through symbolic links (at most 40) to what it will write.
tsras::Result<OutputTarget> resolve_output(const std::string& name);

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
// output goes to a temporary file and is copied there in commit().
//
// Messages name the target as the user gave it, never a temporary file.
class OutputFile {
 public:
  // How the bytes arrive: through write(), or written by a saver that opens
  // path() itself.
  enum class Writer { Stream, ByName };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status open(const std::string& target, Writer writer = Writer::Stream);
  const std::string& target() const { return target_; }
  // Writer::ByName: the name to write ("/proc/self/fd/N" of the temporary
  // file, or its short name).
  const std::string& path() const { return path_; }
  // `status` with path() replaced by target().
  Status named(Status status) const;

  // write() buffers 1 MiB at a time.
  Status write(const void* data, size_t size);
  Status flush();
  Status commit();

 private:
  Status make_temporary(const std::string& directory);
  Status write_through(int fd, const uint8_t* data, size_t size);
  Status copy_out();
  Status put_in_place();
  void discard();

  std::string target_;
  OutputTarget where_;
  int fd_ = -1;          // what write() fills: the temporary file, or the target itself
  int dest_fd_ = -1;     // the target, when the temporary file is copied into it
  bool direct_ = false;  // fd_ is the target itself
  std::string path_;     // the temporary file's name for a saver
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
