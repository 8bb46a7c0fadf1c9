// A plug-in's C entry points (keelhub/plugin_api.h) for its principal class:
// a null instance, request or reply slot, or a null answer, is no reply (0).
// A bundle's entry file holds TALMO_PLUGIN_ENTRY_POINTS and the optional
// entries (keelhub/plugin_api.h) its plug-in has.
#pragma once

#include <utility>

#include "keelhub/context.h"
#include "keelhub/plugin_api.h"
#include "platform/plist/value.h"

namespace talmo::entry {

template <class Principal>
int process_input(void* instance, const plist::Value* request, keelhub::Context* context, int* lock_fd,
                  plist::Value* reply) {
  if (instance == nullptr || request == nullptr || reply == nullptr) return 0;
  plist::Value answer = static_cast<Principal*>(instance)->doProcessInputWithRequest(*request, context, lock_fd);
  if (answer.is_null()) return 0;
  *reply = std::move(answer);
  return 1;
}

template <class Principal>
int process_args(void* instance, int argc, const char* const* argv, keelhub::Context* context, int* lock_fd) {
  if (instance == nullptr) return 0;
  return static_cast<Principal*>(instance)->doProcessArgsWithArgc(argc, argv, context, lock_fd);
}

// The command table's description into out, when there is an out.
inline void commands(plist::Value* out, plist::Value (*describe)()) {
  if (out != nullptr) *out = describe();
}

}  // namespace talmo::entry

// Defines the bundle's C entry points for the principal class `Principal`:
// `create` makes the principal object; `request_is_brief` (const
// plist::Value*) and `command_descriptions` () are the plug-in's answers.
#define TALMO_PLUGIN_ENTRY_POINTS(Principal, create, request_is_brief, command_descriptions)                    \
  extern "C" {                                                                                                  \
  void* keelhub_plugin_create() { return create(); }                                                            \
  int keelhub_plugin_process_input(void* instance, const plist::Value* request, keelhub::Context* context,      \
                                   int* lock_fd, plist::Value* reply) {                                         \
    return talmo::entry::process_input<Principal>(instance, request, context, lock_fd, reply);                  \
  }                                                                                                             \
  int keelhub_plugin_request_is_brief(void*, const plist::Value* request) { return request_is_brief(request); } \
  void keelhub_plugin_commands(plist::Value* out) { talmo::entry::commands(out, command_descriptions); }        \
  int keelhub_plugin_process_args(void* instance, int argc, const char* const* argv, keelhub::Context* context, \
                                  int* lock_fd) {                                                               \
    return talmo::entry::process_args<Principal>(instance, argc, argv, context, lock_fd);                       \
  }                                                                                                             \
  }
