// SPDX-License-Identifier: MIT
// What the host library's tests share: the module as built, scratch
// directories, and a file's header words.
#ifndef TSRASTER_TESTS_HOST_HOST_SUPPORT_H
#define TSRASTER_TESTS_HOST_HOST_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include <tsraster/host.h>
#include "tests/support/temp_dir.h"
#include "tests/support/samples.h"

namespace tstest {

using Bytes = tsras_samples::Bytes;
using ScratchDir = tstest::TempDir;

// The module beside the host library; aborts the test program without it.
tsras::Module module_or_die();

// The eight header words of a Sun Raster file; empty when shorter.
std::vector<uint32_t> ras_header(const Bytes& file);

bool exists(const std::string& path);

}  // namespace tstest

#endif  // TSRASTER_TESTS_HOST_HOST_SUPPORT_H
