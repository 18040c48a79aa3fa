// SPDX-License-Identifier: MIT
// Where the seed makers write: one file a seed, under ROOT/TARGET/.
#ifndef TSRASTER_FUZZ_SEED_FILES_H
#define TSRASTER_FUZZ_SEED_FILES_H

#include <stdint.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tsfuzz {

// The seeds' root directory, set once by the seed maker's main().
inline std::filesystem::path& seed_root() {
  static std::filesystem::path root;
  return root;
}

// Writes `bytes` as seed `name` of fuzz target `target`.
inline void put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const auto dir = seed_root() / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace tsfuzz

#endif  // TSRASTER_FUZZ_SEED_FILES_H
