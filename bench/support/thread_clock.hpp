// CPU time of the measuring thread, and the median of repeated measurements: what the
// side-by-side benchmarks report, so another process's load does not count.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace bench_support {

// Thread CPU time, ns.
inline double thread_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

// The median (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace bench_support
