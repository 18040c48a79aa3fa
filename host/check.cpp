// SPDX-License-Identifier: MIT
// A file's problems: its structure, then the module's reading of every row.
#include <tsraster/host.h>
#include "host/guarded.h"

namespace tsraster {

Result<std::vector<Problem>> check_file(const Module& module, const std::string& file) {
  return detail::guarded([&]() -> Result<std::vector<Problem>> {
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
    // A module that cannot be used says nothing about the file.
    if (!loaded.ok() && loaded.status().code() == kErrModule) return loaded.status();
    if (!loaded.ok()) {
      Problem refused(Problem::Kind::Refused);
      refused.message = loaded.status().message();
      problems.insert(problems.begin(), std::move(refused));  // before the notes
    } else if (rows != measure->height) {
      problems.insert(problems.begin(), Problem{Problem::Kind::RowsDelivered, rows, measure->height});
    }
    return problems;
  });
}

}  // namespace tsraster
