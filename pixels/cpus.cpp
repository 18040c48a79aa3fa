// SPDX-License-Identifier: MIT
#include "pixels/cpus.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tsraster {
namespace pixels {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The smallest quota (in CPUs) of `dir` and each directory above it up to
// `root`, where `quota_of` reads one directory's; 0 when none is set.
template <class QuotaOf>
unsigned smallest_quota(const std::string& root, std::string dir, QuotaOf quota_of) {
  unsigned least = 0;
  for (;;) {
    const unsigned cpus = quota_of(root + dir);
    if (cpus != 0 && (least == 0 || cpus < least)) least = cpus;
    if (dir.empty() || dir == "/") break;
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos || slash == 0 ? "" : dir.substr(0, slash);
  }
  return least;
}

// The CPU quota of this process's cgroup, in CPUs; 0 when there is none or
// it cannot be read. /proc/self/cgroup names the cgroup: "0::PATH" for the
// unified hierarchy (cgroup v2), "N:cpu,cpuacct:PATH" for v1's cpu controller.
unsigned cgroup_cpus() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  unsigned least = 0;
  auto take = [&least](unsigned cpus) {
    if (cpus != 0 && (least == 0 || cpus < least)) least = cpus;
  };
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(smallest_quota("/sys/fs/cgroup", path, [](const std::string& dir) {
        return cpus_of_quota(first_line(dir + "/cpu.max"));
      }));
      continue;
    }
    std::stringstream names(controllers);
    std::string name;
    bool cpu = false;
    while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"}) {
      take(smallest_quota(mount, path, [](const std::string& dir) {
        return cpus_of_quota(first_line(dir + "/cpu.cfs_quota_us") + " " + first_line(dir + "/cpu.cfs_period_us"));
      }));
    }
  }
  return least;
}

}  // namespace

unsigned cpus_of_quota(const std::string& text) {
  std::istringstream in(text);
  std::string quota_text;
  long long period = 0;
  if (!(in >> quota_text >> period) || period <= 0 || quota_text == "max") return 0;
  char* end = nullptr;
  const long long quota = strtoll(quota_text.c_str(), &end, 10);
  if (*end != '\0' || quota <= 0) return 0;  // v1 says -1 for no limit
  const long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<long long>(cpus, 1 << 20));
}

unsigned count_usable_cpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    cpus = std::thread::hardware_concurrency();
  }
  const unsigned quota = cgroup_cpus();
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return std::max(cpus, 1u);
}

unsigned usable_cpus() {
  static const unsigned cpus = count_usable_cpus();
  return cpus;
}

}  // namespace pixels
}  // namespace tsraster
