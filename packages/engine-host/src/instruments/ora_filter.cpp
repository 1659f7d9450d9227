// Construction of the "ora" filter: its cutoff table.
#include "ora_filter.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik_engine_host::ora_filter {

OraFilter::OraFilter(double sample_rate) {
  rate_ = std::isfinite(sample_rate) && sample_rate > 0.0 ? sample_rate : 48000.0;
  // At 48,000 Hz the top is 23,995.2 Hz; the floor of 20 keeps `span` from going negative at very
  // low rates.
  const double top = std::max(rate_ * 0.4999, 20.0);
  const double low = std::log(20.0);
  const double span = std::log(top) - low;
  for (std::size_t i = 0; i < kCutoffSteps; ++i) {
    // 511 is kCutoffSteps - 1, so the last step lands on `top`.
    table_[i] = std::exp(low + static_cast<double>(i) / 511.0 * span);
  }
}

}  // namespace tarvik_engine_host::ora_filter
