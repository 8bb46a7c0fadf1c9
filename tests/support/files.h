// Reading what a program under test wrote, and writing what it reads.
#pragma once

#include <string>

namespace test_support {

// The whole file, bytes as they are; "" when it cannot be read.
std::string read_text(const std::string& path);
// Replaces the file with text, its folders made first.
void write_text(const std::string& path, const std::string& text);

}  // namespace test_support
