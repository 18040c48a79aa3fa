// SPDX-License-Identifier: MIT
// A program of the build, copied where any user can run it: tests that drop
// to another user (to see what permissions refuse) cannot reach a build tree
// under a private directory such as /root or a `mktemp -d` checkout.
#ifndef TSRASTER_TESTS_SUPPORT_REACHABLE_COPY_H
#define TSRASTER_TESTS_SUPPORT_REACHABLE_COPY_H

#include <string>
#include <vector>

namespace tstest {

struct ReachableCopy {
  std::string program;             // the copy, in bin/ of a directory under $TMPDIR
  // This process's environment with LD_LIBRARY_PATH naming the copy's lib/
  // (which wins over the build tree's run path) and TSRAS_MODULE dropped, so
  // the copy loads the copied libraries; entries end in a null pointer.
  std::vector<char*> environment;
};

// Copies `program` and the shared libraries in `library_dir` (files named
// lib*.so*) into a directory under $TMPDIR that every user may enter and
// read, once per process; the directory is removed when the process exits.
// Throws std::runtime_error when a copy fails.
const ReachableCopy& reachable_copy(const std::string& program, const std::string& library_dir);

}  // namespace tstest

#endif  // TSRASTER_TESTS_SUPPORT_REACHABLE_COPY_H
