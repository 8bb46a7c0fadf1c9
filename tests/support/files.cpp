#include "tests/support/files.h"

#include <fstream>
#include <sstream>

namespace test_support {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
