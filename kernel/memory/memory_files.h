// SPDX-License-Identifier: MIT
// The files of the in-memory kernel: named byte arrays that its host puts
// in before a load and takes out after a save. The module sees them only
// through the nine services, as it sees any kernel's files.
#ifndef TSRASTER_KERNEL_MEMORY_MEMORY_FILES_H
#define TSRASTER_KERNEL_MEMORY_MEMORY_FILES_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsraster {
namespace kernel {
namespace memory {

// Makes (or replaces) the file `name` of `size` bytes, all zero, and returns
// its bytes for the host to fill before any handle reads them; null when the
// memory is not there or the size does not fit a 32-bit position.
uint8_t* create_file(const std::string& name, size_t size);
// Makes (or replaces) the file `name` holding `bytes`.
void put_file(const std::string& name, std::vector<uint8_t> bytes);
// A copy of the file's bytes; nullopt when there is no such file.
std::optional<std::vector<uint8_t>> file_bytes(const std::string& name);
// The file's bytes themselves, without a copy, kept alive by the pointer;
// null when there is no such file. Valid to read until a handle writes it.
std::shared_ptr<const std::vector<uint8_t>> file_view(const std::string& name);
// The file's bytes, moved out, and the file removed; nullopt when there is
// none. Handles still open on it keep their bytes until they close.
std::optional<std::vector<uint8_t>> take_file(const std::string& name);
// Removes the file; open handles keep their bytes until they close.
void remove_file(const std::string& name);

}  // namespace memory
}  // namespace kernel
}  // namespace tsraster

#endif  // TSRASTER_KERNEL_MEMORY_MEMORY_FILES_H
