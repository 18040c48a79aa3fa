// SPDX-License-Identifier: MIT
// Where a named output ends up: followed through its symbolic links and
// sorted by what is found there, before anything is written.
#ifndef TSRASTER_FORMATS_IO_OUTPUT_PATH_H
#define TSRASTER_FORMATS_IO_OUTPUT_PATH_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "formats/io/common.h"

namespace tsras_tool {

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
  uid_t owner = 0;              // Replace: the owner and group to keep
  gid_t group = 0;
  // Linked, Replace: the file is one the user may not write, or one that
  // grants nobody write permission (which root, who passes every permission
  // check, would otherwise replace without a word).
  bool write_protected = false;
  // Equal for two outputs that land in the same place: the real path of the
  // final name's directory and the name in it, or "fd:N".
  std::string key;
};

// Follows `name` through symbolic links (at most 40) to what it will write.
// A link in a sticky directory that others may write (/tmp) is followed only
// when it belongs to this process's user or to the directory's owner, the
// kernel's rule for such links (fs.protected_symlinks), whatever that
// setting: the tool reads links itself, so the kernel never gets to apply it,
// and a link another user planted there must not aim a privileged
// conversion at a file of its choosing.
tsraster::Result<OutputTarget> resolve_output(const std::string& name);

// What an output does with a regular file already at its target. Devices,
// pipes and descriptors are written whatever they hold.
enum class Existing {
  ReplaceWritable,  // replaces it, unless it is write-protected
  Replace,          // replaces it, write-protected or not
  Keep,             // never replaces it
};

// A regular file is there: Linked or Replace.
inline bool holds_file(const OutputTarget& target) {
  return target.kind == OutputTarget::Kind::Linked || target.kind == OutputTarget::Kind::Replace;
}

// Why the file at `target` (named `name`) may not be replaced under
// `existing` ("not replacing 'x': it is write-protected"), or "" when it may.
std::string replace_refusal(const OutputTarget& target, const std::string& name, Existing existing);

}  // namespace tsras_tool

#endif  // TSRASTER_FORMATS_IO_OUTPUT_PATH_H
