// SPDX-License-Identifier: MIT
// The host's answers to what stops a call before it is done: running out of
// memory (what `f` returns, or, where it throws std::bad_alloc,
// FLT_ERR_NO_MEMORY worded by result_text()), a caller's code that throws,
// and a Module that was moved from.
#ifndef TSRASTER_HOST_GUARDED_H
#define TSRASTER_HOST_GUARDED_H

#include <new>

#include <tsraster/host.h>

namespace tsraster {
namespace detail {

// FLT_ERR_NO_MEMORY as a Status.
inline Status no_memory() { return Status(FLT_ERR_NO_MEMORY, result_text(FLT_ERR_NO_MEMORY)); }

// A row handler, producer or source that threw something other than a
// std::exception: kErrHandler, worded by result_text().
inline Status handler_threw() { return Status(kErrHandler, result_text(kErrHandler)); }

// What every call of a moved-from Module returns: it holds no library.
inline Status moved_from() { return Status(kErrModule, "the module was moved from"); }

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
