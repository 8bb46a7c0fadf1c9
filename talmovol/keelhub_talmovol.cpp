// The bundle's C entry points (keelhub/plugin_api.h): the principal object
// of the volume plug-in, its request entry with the brief-request hint, and
// its idle entry.
#include "keelhub/plugin_api.h"
#include "talmovol/keelhub_talmovoldispatcher.h"

extern "C" {

void* keelhub_plugin_create() { return new talmovol::keelhub_talmovol(); }

int keelhub_plugin_process_input(void* instance, const plist::Value* request, keelhub::Context* context, int* lock_fd,
                                 plist::Value* reply) {
  if (instance == nullptr || request == nullptr || reply == nullptr) return 0;
  plist::Value answer =
      static_cast<talmovol::keelhub_talmovol*>(instance)->doProcessInputWithRequest(*request, context, lock_fd);
  if (answer.is_null()) return 0;
  *reply = std::move(answer);
  return 1;
}

int keelhub_plugin_request_is_brief(void* /*instance*/, const plist::Value* request) {
  return talmovol::request_is_brief(request);
}

void keelhub_plugin_commands(plist::Value* out) {
  if (out != nullptr) *out = talmovol::command_descriptions();
}

int keelhub_plugin_process_args(void* instance, int argc, const char* const* argv, keelhub::Context* context,
                                int* lock_fd) {
  if (instance == nullptr) return 0;
  return static_cast<talmovol::keelhub_talmovol*>(instance)->doProcessArgsWithArgc(argc, argv, context, lock_fd);
}
}
