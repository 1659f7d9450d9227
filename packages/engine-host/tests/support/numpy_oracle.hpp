// Runs a short numpy script with Debian's Python as an independent oracle: the named
// input arrays are written as raw float64 files, the script reads them with
// `load(name)` and hands back one array with `out(array)`.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvik_test::numpy_oracle {

// The array the script's `out(...)` wrote, as float64 values. Throws when Python fails.
std::vector<double> run(const std::string& script,
                        const std::map<std::string, std::vector<double>>& inputs);

}  // namespace tarvik_test::numpy_oracle
