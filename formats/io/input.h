// SPDX-License-Identifier: MIT
// Inputs of a conversion. An input is read by name when it is a regular
// file, and once, from its descriptor, when it is a pipe, a FIFO, a terminal
// or standard input ("-").
#ifndef TSRASTER_FORMATS_IO_INPUT_H
#define TSRASTER_FORMATS_IO_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include "formats/io/common.h"

namespace tsras_tool {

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
  tsraster::Result<std::string> seekable_path();
  // `status` with the name seekable_path() gave replaced by name(), so a
  // message never names the copy.
  Status with_given_name(Status status) const;
  std::string with_given_name(const std::string& message) const;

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

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_IO_INPUT_H
