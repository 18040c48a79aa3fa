// SPDX-License-Identifier: MIT
// How many CPUs this process may use: what thread counts are made from.
#ifndef TSRASTER_PIXELS_CPUS_H
#define TSRASTER_PIXELS_CPUS_H

#include <string>

namespace tsraster {
namespace pixels {

// The CPUs of the calling thread's affinity mask (taskset, cpusets), fewer
// where the process's cgroup has a CPU quota that allows less (rounded up:
// 1.5 CPUs of quota is 2); at least 1. Counted anew each call.
unsigned count_usable_cpus();

// count_usable_cpus() of the first call, kept for the process.
unsigned usable_cpus();

// The CPUs a cgroup quota allows, rounded up; 0 for no limit or a text that
// is not a quota. `text` is cgroup v2's cpu.max ("max 100000",
// "150000 100000") or cgroup v1's quota and period joined by a space
// ("-1 100000").
unsigned cpus_of_quota(const std::string& text);

}  // namespace pixels
}  // namespace tsraster

#endif
