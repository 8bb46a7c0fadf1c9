// "getRosterRecords": the request's search fields turned into one call of
// the host library's directory search (DSGetValueMatchedListOfRecords,
// keelhub/directory.h, which documents the reply's layout).
#pragma once

#include <optional>
#include <string>

#include "platform/plist/value.h"

namespace talmofss {

std::optional<std::string> get_roster_records(const plist::Value& request, plist::Value* reply);

}  // namespace talmofss
