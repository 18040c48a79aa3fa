// SPDX-License-Identifier: MIT
// The files of a convert batch: the names given, those read from a list
// (--files-from), and the files under the directories given (-r), each with
// the name its output takes. Defined in convert_inputs.cpp.
#ifndef TSRASTER_TOOLS_TSRAS_CONVERT_INPUTS_H
#define TSRASTER_TOOLS_TSRAS_CONVERT_INPUTS_H

#include <optional>
#include <string>
#include <vector>

#include "formats/io/common.h"

namespace tsras_tool {

// One file of a batch.
struct BatchInput {
  std::string path;  // as given, or the directory given joined with the names below it
  // The output's name below -o DIR, without its extension: the file's stem
  // for a file given, "top/sub/stem" for one found under the directory "top"
  // (just "sub/stem" when that directory was given as ".", ".." or "/").
  std::string mirror;
  // Found under a directory: a file that is not an image is skipped, not a
  // failure (a tree holds other files too).
  bool found = false;
  // Set for a directory that could not be read, or one given without -r:
  // reported as a failed file.
  Status failure;
};

// The names in `list` ("-": standard input), one a line, or with `null`
// each ended by a NUL byte (find -print0). Empty names are left out; a
// line's carriage return is kept, as it may be part of a name. A failure
// names `list`.
Status read_name_list(const std::string& list, bool null, std::vector<std::string>* names);

// The files of `operands`, in order. With `recursive`, a directory is
// replaced by the regular files under it, in name order, as find would list
// them without following links: symbolic links, devices, FIFOs and sockets
// met below it are left out, and a directory is entered once however it is
// reached (bind mounts). `skip` (the output directory), when it is met
// below a directory, is not entered: files converted there earlier are not
// inputs again. A directory named on the command line is followed through a
// symbolic link, as grep -r does.
std::vector<BatchInput> batch_inputs(const std::vector<std::string>& operands, bool recursive,
                                     const std::optional<FileId>& skip);

// Creates `directory` and its missing parents, with mode 0777 less the umask
// (mkdir -p). A failure names the directory it could not create, which
// `failed` (when given) gets too.
Status make_directories(const std::string& directory, std::string* failed = nullptr);

}  // namespace tsras_tool

#endif  // TSRASTER_TOOLS_TSRAS_CONVERT_INPUTS_H
