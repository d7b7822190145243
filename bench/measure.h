// What every benchmark reports beside its figures: the median of its runs
// and the load it ran under (the machines are shared).
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zrbench {

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The one-minute load average, 0 when it cannot be read.
inline double LoadAverage() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

}  // namespace zrbench
