// The benchmarks' clock and summary, one for all of them (Windows tree: the
// cross build has no Google Benchmark). Figures are medians over rounds, and
// ratios are taken between sides timed in the same round.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <utility>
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

/// The value at fraction `q` of the sorted values (0.5: the upper middle one of
/// an even count); `values` must not be empty.
inline double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size()));
  return values[at < values.size() ? at : values.size() - 1];
}

/// The middle value (the upper middle one of an even count); `values` must not be empty.
inline double median(std::vector<double> values) {
  return quantile(std::move(values), 0.5);
}

}  // namespace bench
