// SPDX-License-Identifier: MIT
// What the host library's tests share: the module as built and scratch
// directories (ras_header and exists come from tests/support).
#ifndef TSRASTER_TESTS_HOST_HOST_SUPPORT_H
#define TSRASTER_TESTS_HOST_HOST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include <tsraster/host.h>
#include "tests/support/raster_builder.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tstest {

using Bytes = tsras_samples::Bytes;
using ScratchDir = tstest::TempDir;

// The module beside the host library; aborts the test program without it.
tsraster::Module module_or_die();

}  // namespace tstest

#endif  // TSRASTER_TESTS_HOST_HOST_SUPPORT_H
