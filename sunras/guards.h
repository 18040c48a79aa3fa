// SPDX-License-Identifier: MIT
// Scope guards that give kernel resources back on every way out.
#ifndef TSRASTER_SUNRAS_GUARDS_H
#define TSRASTER_SUNRAS_GUARDS_H

#include <stdint.h>

#include <tsraster/kernel.h>

namespace sunras {

// Closes a kernel file handle when it goes out of scope, unless close() has
// closed it already.
class FileGuard {
 public:
  explicit FileGuard(int32_t handle) noexcept : handle_(handle) {}
  ~FileGuard() {
    if (handle_ >= 0) krnClose(handle_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  int32_t get() const noexcept { return handle_; }
  // Closes the handle now and returns what krnClose returned; the guard then
  // holds nothing.
  int32_t close() noexcept {
    const int32_t result = krnClose(handle_);
    handle_ = -1;
    return result;
  }

 private:
  int32_t handle_;
};

// Frees a kernel block, if one was taken, when it goes out of scope.
class BlockGuard {
 public:
  BlockGuard() noexcept = default;
  ~BlockGuard() { reset(); }
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  // Takes a block of `size` bytes; false (holding nothing) when krnAlloc fails.
  bool alloc(uint32_t size) noexcept {
    block_ = static_cast<uint8_t*>(krnAlloc(size));
    return block_ != nullptr;
  }
  void reset() noexcept {
    if (block_ != nullptr) krnFree(block_);
    block_ = nullptr;
  }
  uint8_t* get() const noexcept { return block_; }

 private:
  uint8_t* block_ = nullptr;
};

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_GUARDS_H
