// SPDX-License-Identifier: MIT
// The CPU count thread counts are made from: a cgroup's quota read as CPUs,
// and a thread's affinity mask, which taskset sets and
// hardware_concurrency() ignores.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "pixels/cpus.h"

namespace {

TEST(UsableCpus, QuotaTexts) {
  struct Case {
    const char* text;
    unsigned cpus;
  };
  const Case cases[] = {
      {"max 100000", 0},         // v2, no limit
      {"-1 100000", 0},          // v1, no limit
      {"200000 100000", 2},      // two CPUs
      {"150000 100000", 2},      // one and a half: rounded up
      {"50000 100000", 1},       // half a CPU is still one thread
      {"100000 100000\n", 1},
      {"", 0},                   // a file that could not be read
      {"100000", 0},             // no period
      {"100000 0", 0},
      {"x 100000", 0},
      {"0 100000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tsraster::pixels::cpus_of_quota(c.text), c.cpus);
  }
}

// A thread bound to two of the CPUs it may use counts two (or fewer, under
// a quota), where hardware_concurrency() counts every CPU of the machine.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three CPUs to bind a thread to two";
  unsigned counted = 0;
  std::thread bound([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof two, &two) == 0) counted = tsraster::pixels::count_usable_cpus();
  });
  bound.join();
  EXPECT_GE(counted, 1u);
  EXPECT_LE(counted, 2u);
  EXPECT_GE(tsraster::pixels::count_usable_cpus(), 1u);
}

}  // namespace
