// The health rule of "keelhubctl status": the SAN is well only when every
// known computer answers and every volume runs with a standby on each
// controller that lists it (an answering controller whose fsmpm runs).
#pragma once

#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace keelhubctl {

// What is wrong with a status screen ({"computers": [...], "volumeStates": [...]},
// as run_status builds it), one line each; empty when all is well.
std::vector<std::string> status_problems(const plist::Value& screen);

// The volumes an fsmlist text names, one a line ("#" lines and blanks skipped).
std::vector<std::string> fsmlist_volumes(const std::string& text);

}  // namespace keelhubctl
