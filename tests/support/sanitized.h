// SPDX-License-Identifier: MIT
// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// shadow memory and quarantine make resident-set and address-space figures
// meaningless.
#ifndef TSRASTER_TESTS_SANITIZED_H
#define TSRASTER_TESTS_SANITIZED_H

namespace tstest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace tstest

#endif  // TSRASTER_TESTS_SANITIZED_H
