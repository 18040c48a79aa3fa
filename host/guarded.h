// SPDX-License-Identifier: MIT
// The host's answer to running out of memory: what `f` returns, or, where it
// throws std::bad_alloc, FLT_ERR_NO_MEMORY worded by result_text().
#ifndef TSRASTER_HOST_GUARDED_H
#define TSRASTER_HOST_GUARDED_H

#include <new>

#include <tsraster/host.h>

namespace tsraster {
namespace detail {

// FLT_ERR_NO_MEMORY as a Status.
inline Status no_memory() { return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY)); }

// `f()` (a Status or a Result), or no_memory() where it throws bad_alloc.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
}

}  // namespace detail
}  // namespace tsraster

#endif  // TSRASTER_HOST_GUARDED_H
