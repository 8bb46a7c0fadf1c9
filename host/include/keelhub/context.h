// The context the host hands a plug-in with every call. On request calls it
// names the requesting user; on idle calls its dictionary is the plug-in's
// own, kept between calls (and saved by the host when "contextDirty" is set).
// Request calls get no dictionary (idle calls may be running with it); they
// store keys in it through the module manager.
#pragma once

#include <functional>
#include <string>

#include "platform/plist/value.h"

namespace keelhub {

struct Context {
  std::string user;                    // authenticated user; empty on idle calls
  bool unprivileged_session = false;   // request came with a "nobody@..." session
  bool anonymous = false;              // request came with no credentials at all (an open command)
  std::string peer_address;            // address the request came from, if any
  plist::Value* dictionary = nullptr;  // the plug-in's context dictionary (idle calls)
  std::function<void()> unlock;        // releases the host's lock for this plug-in
  bool unlocked = false;
};

}  // namespace keelhub
