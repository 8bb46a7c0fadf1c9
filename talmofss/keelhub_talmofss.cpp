// The bundle's C entry points (keelhub/plugin_api.h): the principal object
// of the SAN plug-in, its request entry with the brief-request hint, and its
// idle entry.
#include "common/talmo_plugin_entry.h"
#include "keelhub/plugin_api.h"
#include "talmofss/keelhub_talmofssdispatcher.h"

extern "C" {

void* keelhub_plugin_create() {
  talmofss::keelhub_talmofss::initialize();
  return new talmofss::keelhub_talmofss();
}

int keelhub_plugin_process_input(void* instance, const plist::Value* request, keelhub::Context* context, int* lock_fd,
                                 plist::Value* reply) {
  return talmo::entry::process_input<talmofss::keelhub_talmofss>(instance, request, context, lock_fd, reply);
}

int keelhub_plugin_request_is_brief(void* /*instance*/, const plist::Value* request) {
  return talmofss::request_is_brief(request);
}

int keelhub_plugin_request_is_open(void* /*instance*/, const plist::Value* request) {
  return talmofss::request_is_open(request);
}

void keelhub_plugin_commands(plist::Value* out) { talmo::entry::commands(out, talmofss::command_descriptions); }

int keelhub_plugin_process_args(void* instance, int argc, const char* const* argv, keelhub::Context* context,
                                int* lock_fd) {
  return talmo::entry::process_args<talmofss::keelhub_talmofss>(instance, argc, argv, context, lock_fd);
}
}
