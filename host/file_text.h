// SPDX-License-Identifier: MIT
// The words of the host's messages about files.
#ifndef TSRASTER_HOST_FILE_TEXT_H
#define TSRASTER_HOST_FILE_TEXT_H

#include <string.h>

#include <string>

namespace tsras {
namespace detail {

// 'name', as messages quote a file.
inline std::string quoted(const std::string& file) { return "'" + file + "'"; }

// strerror's text for `error`, or "unknown error" for 0.
inline std::string errno_text(int error) { return error != 0 ? strerror(error) : "unknown error"; }

}  // namespace detail
}  // namespace tsras

#endif  // TSRASTER_HOST_FILE_TEXT_H
