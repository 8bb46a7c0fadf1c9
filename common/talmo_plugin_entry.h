// The bodies of a plug-in's C entry points (keelhub/plugin_api.h) for its
// principal class: a null instance, request or reply slot, or a null answer,
// is no reply (0).
#pragma once

#include <utility>

#include "keelhub/context.h"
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
