/*
 * Computes expected values by running a Python script with numpy in a temporary directory. Inputs,
 * script and result are passed as files of raw doubles, so no precision is lost to text.
 */
#include "support/numpy_oracle.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace tarvik_test::numpy_oracle {

std::vector<double> run(const std::string& script,
                        const std::map<std::string, std::vector<double>>& inputs) {
  const TempDir dir;
  for (const auto& [name, values] : inputs) {
    std::ofstream file(dir / (name + ".f64"), std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(double)));
  }
  // The script reads an input with load('name'), using its key in `inputs`, and hands back its
  // result with out(a). A second out() overwrites the first.
  const std::string prelude =
      "import sys, numpy as np\n"
      "D = sys.argv[1]\n"
      "def load(n): return np.fromfile(D + '/' + n + '.f64', dtype='<f8')\n"
      "def out(a): np.asarray(a, dtype='<f8').tofile(D + '/out.f64')\n";
  {
    // The inner scope closes the stream, so the whole script is on disk before Python starts.
    std::ofstream file(dir / "oracle.py");
    file << prelude << script << "\n";
  }
  const std::string command = "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" +
                              dir.path().string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("numpy oracle failed");
  std::ifstream file(dir / "out.f64", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A script that never calls out() yields an empty result. Arrays arrive flattened row by row, so
  // a 2 by 3 array gives six values.
  std::vector<double> result(bytes.size() / sizeof(double));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(result.size() * sizeof(double)),
            reinterpret_cast<char*>(result.data()));
  return result;
}

}  // namespace tarvik_test::numpy_oracle
