// The bundle's C entry points (keelhub/plugin_api.h): the principal object
// of the SAN plug-in, its request entry with the brief-request hint, and its
// idle entry and its stop.
#include "common/talmo_plugin_entry.h"
#include "talmofss/keelhub_talmofssdispatcher.h"

namespace {
// Class set-up once, then the instance.
void* create() {
  talmofss::keelhub_talmofss::initialize();
  return new talmofss::keelhub_talmofss();
}
}  // namespace

TALMO_PLUGIN_ENTRY_POINTS(talmofss::keelhub_talmofss, create, talmofss::request_is_brief,
                          talmofss::command_descriptions)

extern "C" void keelhub_plugin_stop(void* /*instance*/, keelhub::Context* context) { talmofss::doStop(context); }

extern "C" int keelhub_plugin_request_is_open(void* /*instance*/, const plist::Value* request) {
  return talmofss::request_is_open(request);
}
