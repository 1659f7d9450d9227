// Test helpers: the real banks of the testkit, and temporary folders in the build tree.
#pragma once

#include <string>

#include "real_banks.hpp"

namespace tarvik_soundfont::test_support {

using namespace tarvik_soundfont::testkit;

// A fresh directory under the build tree's temporary folder.
std::string temp_dir(const std::string& name);

}  // namespace tarvik_soundfont::test_support
