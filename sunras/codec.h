// SPDX-License-Identifier: MIT
// The three operations of the codec, behind the module's entry points, and
// the codec's own choices that its tests check.
#ifndef TSRASTER_SUNRAS_CODEC_H
#define TSRASTER_SUNRAS_CODEC_H

#include <stdint.h>

#include <tsraster/filter.h>

namespace sunras {

// The saver writes through one buffer of this size, in chunks of exactly it.
constexpr uint32_t SAVE_BUFFER_SIZE = 32768;

int32_t probe(ProbeRequest* request) noexcept;
int32_t load(LoadRequest* request) noexcept;
int32_t save(SaveRequest* request) noexcept;

}  // namespace sunras

#endif  // TSRASTER_SUNRAS_CODEC_H
