// SPDX-License-Identifier: MIT
// What the fuzz harnesses share: a reader for the option bytes at the start
// of an input, and a check that reports a broken invariant and aborts, so
// that libFuzzer (or the replay driver) keeps the input that broke it.
#ifndef TSRASTER_FUZZ_SUPPORT_H
#define TSRASTER_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace tsfuzz {

// Takes option bytes from the front of an input; past its end every byte
// reads as 0. `rest` is what remains once the options are taken.
class Options {
 public:
  Options(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() {
    const uint8_t byte = at_ < size_ ? data_[at_] : 0;
    ++at_;
    return byte;
  }
  uint16_t u16() {
    const uint16_t high = u8();
    return static_cast<uint16_t>(high << 8 | u8());
  }
  int16_t s16() { return static_cast<int16_t>(u16()); }
  const uint8_t* rest() const { return at_ < size_ ? data_ + at_ : data_ + size_; }
  size_t rest_size() const { return at_ < size_ ? size_ - at_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

[[noreturn]] inline void check_failed(const char* file, int line, const char* what, const std::string& detail) {
  fprintf(stderr, "%s:%d: invariant broken: %s%s%s\n", file, line, what, detail.empty() ? "" : ": ",
          detail.c_str());
  abort();
}

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, "have " + ...): aborts with
// the condition's text and the detail when the condition does not hold.
#define FUZZ_CHECK(cond, ...)                                                                  \
  do {                                                                                         \
    if (!(cond)) ::tsfuzz::check_failed(__FILE__, __LINE__, #cond, std::string{__VA_ARGS__}); \
  } while (0)

inline std::string have_want(long long have, long long want) {
  return "have " + std::to_string(have) + ", want " + std::to_string(want);
}

}  // namespace tsfuzz

#endif  // TSRASTER_FUZZ_SUPPORT_H
