// Calls shared between the files of the host library, not part of its
// interface.
#pragma once

#include <string>

namespace keelhub::detail {

// Removes the proxied session file of address; false when there was none.
bool forget_proxied_session(const std::string& address);

}  // namespace keelhub::detail
