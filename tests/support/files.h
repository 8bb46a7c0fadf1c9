// Reading what a program under test wrote.
#pragma once

#include <string>

namespace test_support {

// The whole file, bytes as they are; "" when it cannot be read.
std::string read_text(const std::string& path);

}  // namespace test_support
