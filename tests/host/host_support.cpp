// SPDX-License-Identifier: MIT
#include "tests/host/host_support.h"

#include <stdio.h>
#include <stdlib.h>

namespace tstest {

tsras::Module module_or_die() {
  tsras::Result<tsras::Module> module = tsras::Module::open();
  if (!module.ok()) {
    fprintf(stderr, "%s\n", module.status().message().c_str());
    abort();
  }
  return module.value();
}

}  // namespace tstest
