#pragma once
// The median of a benchmark's figures over its runs, as the benches that drive the real process
// report them.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestrune::bench {

// The middle value, or the mean of the two middle ones for an even count; 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace kestrune::bench
