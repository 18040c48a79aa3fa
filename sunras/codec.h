// SPDX-License-Identifier: MIT
// The three operations of the codec, behind the module's entry points.
#ifndef TSRASTER_SUNRAS_CODEC_H
#define TSRASTER_SUNRAS_CODEC_H

#include <stdint.h>

#include "filter/filter.h"

namespace sunras {

int32_t probe(ProbeRequest* request) noexcept;
int32_t load(LoadRequest* request) noexcept;
int32_t save(SaveRequest* request) noexcept;

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_CODEC_H
