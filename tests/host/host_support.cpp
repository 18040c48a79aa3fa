// SPDX-License-Identifier: MIT
#include "tests/host/host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <tsraster/sunras.h>

namespace tstest {

tsras::Module module_or_die() {
  tsras::Result<tsras::Module> module = tsras::Module::open();
  if (!module.ok()) {
    fprintf(stderr, "%s\n", module.status().message().c_str());
    abort();
  }
  return module.value();
}

std::vector<uint32_t> ras_header(const Bytes& file) {
  std::vector<uint32_t> words;
  if (file.size() < sunras::kHeaderSize) return words;
  for (uint32_t i = 0; i < 8; ++i) words.push_back(sunras::header_word(file.data(), 4 * i));
  return words;
}

bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace tstest
