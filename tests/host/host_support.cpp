// SPDX-License-Identifier: MIT
#include "tests/host/host_support.h"

#include <stdio.h>
#include <stdlib.h>

namespace tstest {

tsraster::Module module_or_die() {
  tsraster::Result<tsraster::Module> module = tsraster::Module::open();
  if (!module.ok()) {
    fprintf(stderr, "%s\n", module.status().message().c_str());
    abort();
  }
  return module.value();
}

}  // namespace tstest
