// Property-list values as gtest prints them in failures: their description.
#pragma once

#include <ostream>

#include "platform/plist/value.h"

namespace plist {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace plist
