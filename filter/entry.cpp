// SPDX-License-Identifier: MIT
// The module's exported entry points: thin C wrappers over the codec.
#include <tsraster/filter.h>
#include "sunras/codec.h"

extern "C" {

TS_EXPORT int32_t TS_CALL fltInfo(ProbeRequest* request) noexcept { return sunras::probe(request); }

TS_EXPORT int32_t TS_CALL fltLoad(LoadRequest* request) noexcept { return sunras::load(request); }

TS_EXPORT int32_t TS_CALL fltSave(SaveRequest* request) noexcept { return sunras::save(request); }

TS_EXPORT int32_t TS_CALL DllMain(void* module, uint32_t reason, void* reserved) noexcept {
  (void)module;
  (void)reason;
  (void)reserved;
  return 1;
}

}  // extern "C"
