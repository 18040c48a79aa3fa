// SPDX-License-Identifier: MIT
#include "tools/tsras/module_ident.h"

#include <stdio.h>

#include <memory>
#include <string>

namespace tsras_tool {

std::string module_version(const std::string& path) {
  static const std::string kMarker = "TSRASTER Sun Raster filter for the Tessel imaging toolkit, version ";
  constexpr size_t kChunk = 1 << 16;
  constexpr size_t kMostRead = size_t{64} << 20;  // a module is far smaller; stop at this much anyway
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) return "";
  // A window of the last chunk read and what carries over from the one before,
  // so a text that straddles two chunks is found.
  std::string window;
  char chunk[kChunk];
  size_t total = 0;
  for (size_t got; total < kMostRead && (got = fread(chunk, 1, sizeof chunk, file.get())) > 0; total += got) {
    window.append(chunk, got);
    const size_t at = window.find(kMarker);
    if (at != std::string::npos) {
      const size_t start = at + kMarker.size();
      const size_t end = window.find_first_not_of("0123456789.", start);
      if (end != std::string::npos) {
        std::string version = window.substr(start, end - start);
        while (!version.empty() && version.back() == '.') version.pop_back();  // the sentence's full stop
        return version;
      }
      window.erase(0, at);  // the number runs on into the next chunk
      continue;
    }
    const size_t keep = kMarker.size() + 32;
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  return "";
}

}  // namespace tsras_tool
