#pragma once

#include <algorithm>
#include <vector>

// What the benchmark programs share to report their figures.
namespace tallowbay::bench {

// The median of values; -1 for none.
inline double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace tallowbay::bench
