// SPDX-License-Identifier: MIT
// A file's problems: its structure, then the module's reading of every row.
#include <tsraster/host.h>
#include "host/file_text.h"
#include "host/file_watch.h"
#include "host/guarded.h"

namespace tsraster {

Result<std::vector<Problem>> check_file(const Module& module, const std::string& file) {
  return detail::guarded([&]() -> Result<std::vector<Problem>> {
    const detail::FileWatch watch(file);
    Result<FileMeasure> measure = measure_file(file);
    if (!measure.ok()) return measure.status();
    std::vector<Problem> problems = measure->problems();
    // Notes come last: a file with a problem shows it first.
    const bool sound = problems.empty() || problems.front().is_note();
    if (!measure->magic || !sound) return problems;
    uint64_t rows = 0;
    const RowHandler count = [&rows](const Image&, const Row&) {
      ++rows;
      return Status();
    };
    Result<Image> loaded = module.load(file, count);
    // A module that cannot be used says nothing about the file, nor does a
    // reading of a file that changed meanwhile.
    if (!loaded.ok() && (loaded.status().code() == kErrModule || loaded.status().code() == kErrChanged))
      return loaded.status();
    Status changed = watch.changed(measure->file_size);
    if (!changed.ok()) return changed;
    if (!loaded.ok()) {
      Problem refused(Problem::Kind::Refused);
      // A problem is worded without the file, which check's caller names.
      refused.message = detail::unnamed(file, loaded.status().message());
      problems.insert(problems.begin(), std::move(refused));  // before the notes
    } else if (rows != measure->height) {
      problems.insert(problems.begin(), Problem{Problem::Kind::RowsDelivered, rows, measure->height});
    }
    return problems;
  });
}

}  // namespace tsraster
