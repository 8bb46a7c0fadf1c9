// The bundle's C entry points (keelhub/plugin_api.h): the principal object
// of the volume plug-in, its request entry with the brief-request hint, and
// its idle entry.
#include "common/talmo_plugin_entry.h"
#include "keelhub/plugin_api.h"
#include "talmovol/keelhub_talmovoldispatcher.h"

extern "C" {

void* keelhub_plugin_create() { return new talmovol::keelhub_talmovol(); }

int keelhub_plugin_process_input(void* instance, const plist::Value* request, keelhub::Context* context, int* lock_fd,
                                 plist::Value* reply) {
  return talmo::entry::process_input<talmovol::keelhub_talmovol>(instance, request, context, lock_fd, reply);
}

int keelhub_plugin_request_is_brief(void* /*instance*/, const plist::Value* request) {
  return talmovol::request_is_brief(request);
}

void keelhub_plugin_commands(plist::Value* out) { talmo::entry::commands(out, talmovol::command_descriptions); }

int keelhub_plugin_process_args(void* instance, int argc, const char* const* argv, keelhub::Context* context,
                                int* lock_fd) {
  return talmo::entry::process_args<talmovol::keelhub_talmovol>(instance, argc, argv, context, lock_fd);
}
}
