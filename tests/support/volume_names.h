// A volume name for a test's fixture. The names tests use are ones the check
// takes; one it refuses is a fault of the test, thrown at once.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/volume_name.h"

namespace test_support {

inline VolumeName volume_name(std::string_view text) {
  std::optional<VolumeName> name = VolumeName::from(text);
  if (!name) throw std::invalid_argument("not a volume name: " + std::string(text));
  return *name;
}

}  // namespace test_support

// How GoogleTest prints one.
inline void PrintTo(const VolumeName& name, std::ostream* os) { *os << '"' << name.str() << '"'; }
