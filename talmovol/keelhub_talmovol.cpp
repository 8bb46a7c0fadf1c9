// The bundle's C entry points (keelhub/plugin_api.h): the principal object
// of the volume plug-in, its request entry with the brief-request hint, and
// its idle entry.
#include "common/talmo_plugin_entry.h"
#include "talmovol/keelhub_talmovoldispatcher.h"

namespace {
void* create() { return new talmovol::keelhub_talmovol(); }
}  // namespace

TALMO_PLUGIN_ENTRY_POINTS(talmovol::keelhub_talmovol, create, talmovol::request_is_brief,
                          talmovol::command_descriptions)
