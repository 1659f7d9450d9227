/*
 * Gives the tests their temporary folders, raw sample files, seeded noise and a way to run a
 * Python script. A test writes its input with write_raw, calls run_oracle, then loads the results
 * with read_raw. The files have no header, so writer and reader must agree on element type and
 * byte order.
 */
#include "support/oracle.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarvik_amp_test {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl holds
  // the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-amp-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

template <typename T>
void write_raw(const std::filesystem::path& file, const std::vector<T>& values) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(T)));
}

template <typename T>
std::vector<T> read_raw(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  // The division drops a trailing partial element: 9 bytes read as float give 2 values. A file
  // that cannot be opened gives an empty vector, which the callers' size checks catch.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The templates are defined in this source file, so another element type needs its own
// instantiation here or its callers will not link.
template void write_raw<float>(const std::filesystem::path&, const std::vector<float>&);
template void write_raw<double>(const std::filesystem::path&, const std::vector<double>&);
template std::vector<float> read_raw<float>(const std::filesystem::path&);
template std::vector<double> read_raw<double>(const std::filesystem::path&);

bool run_oracle(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = std::string("'") + TARVIK_PYTHON + "' '" + TARVIK_AMP_ORACLE_DIR + "/" + script + "'";
  for (const std::string& a : args) {
    cmd += " '" + a + "'";
  }
  return std::system(cmd.c_str()) == 0;
}

std::filesystem::path nam_fixture(const std::string& name) {
  return std::filesystem::path(TARVIK_NAM_FIXTURES) / name;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  // The same seed repeats the same values with one standard library; the distribution's algorithm
  // may differ in another.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& v : out) {
    v = dist(gen);
  }
  return out;
}

}  // namespace tarvik_amp_test
