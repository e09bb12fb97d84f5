// The p-quantile of a set of samples (p in [0, 1]): the sample at index
// floor(p * n) once sorted, the last for p = 1; 0 for no samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dz::bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace dz::bench
