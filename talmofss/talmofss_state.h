// The SAN plug-in's "getState" handler, which the command table calls
// directly: {"state": "RUNNING"|"STOPPED"}, or with a variant beginning
// "withDetails" (wants_details) the detailed state.
#pragma once

#include "platform/plist/value.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

Error get_service_state(plist::Value* reply, const plist::Value* variant);
bool wants_details(const plist::Value* variant);

}  // namespace talmofss
