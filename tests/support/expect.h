// SPDX-License-Identifier: MIT
// Checks that every GoogleTest suite over the recording kernel shares.
#ifndef TSRASTER_TESTS_EXPECT_H
#define TSRASTER_TESTS_EXPECT_H

#include <gtest/gtest.h>

#include "tests/support/recording_kernel.h"

namespace tstest {

// Everything the call took was given back exactly once.
inline void expect_released(const RecordingKernel& kernel) {
  EXPECT_EQ(kernel.open_handles(), 0) << "a file left open";
  EXPECT_EQ(kernel.live_blocks(), 0) << "a block not freed";
  EXPECT_TRUE(kernel.misuse().empty()) << kernel.misuse().front();
}

}  // namespace tstest

#endif  // TSRASTER_TESTS_EXPECT_H
