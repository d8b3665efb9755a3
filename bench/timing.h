// The benchmarks' clock and summary, one for all of them (Windows tree: the
// cross build has no Google Benchmark). Figures are medians over rounds, and
// ratios are taken between sides timed in the same round.
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

namespace bench {

/// A monotonic time in nanoseconds (QueryPerformanceCounter); only differences mean anything.
inline double now_ns() noexcept {
  static const double ns_per_tick = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e9 / static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return static_cast<double>(ticks.QuadPart) * ns_per_tick;
}

/// The middle value (the upper middle one of an even count); `values` must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
