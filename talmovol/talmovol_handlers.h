// The volume plug-in's handler slots: every request handler and idle step
// that the dispatcher calls but another module of the plug-in implements.
// Every request names one volume, and every handler takes that name (the
// local property handlers take it third, after the administrator flag and
// the remote address). An empty slot means "not there yet": its command gets
// no reply (the host answers "UNEXPECTED_COMMAND"), its idle step is skipped.
//
// How a module registers (in its own .cpp; talmovol/*.cpp joins the bundle):
//
//   #include "talmovol/talmovol_handlers.h"
//
//   static const talmovol::Registration registered_get_quotas(&talmovol::Handlers::get_quotas, get_quotas);
//
// The Registration fills the slot when the bundle is loaded and empties it
// again when the bundle is unloaded.
//
// Conventions of the slots: a handler returns an error string, or none on
// success. Output arguments point at values that start out null. Request
// values are handed on as they came (numbers as plist values, optional keys
// as null pointers when absent).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/talmo_slot_registration.h"
#include "keelhub/context.h"
#include "platform/plist/value.h"

namespace talmovol {

// A handler's result: an error string such as "CANNOT_MALLOC_ERR", or none.
using Error = std::optional<std::string>;
using plist::Value;

// Modes of "setState" ("STOP", "START", "RESTART", "RECYCLE").
enum class ServiceMode { Stop = 0, Start = 1, Restart = 2, Recycle = 3 };

struct Handlers {
  // --- request handlers, in the order of the command table -----------------

  // "getState": (volume, reply out, "variant" or null).
  std::function<Error(const std::string& name, Value* reply, const Value* variant)> get_service_state;
  // "setState": (volume, mode, reply out, "variant" or null).
  std::function<Error(const std::string& name, ServiceMode mode, Value* reply, const Value* variant)> set_service_state;
  // "getLogPaths": (volume, reply out).
  std::function<Error(const std::string& name, Value* reply)> get_log_paths;
  // "tailFile": (volume, path, offset in/out, amount in/out, contents out,
  // context, request).
  std::function<Error(const std::string& name, const std::string& path, Value* offset, Value* amount, Value* contents,
                      keelhub::Context* context, const Value& request)>
      get_tail_contents;
  // "getHistoryKeys": (volume, reply out).
  std::function<Error(const std::string& name, Value* reply)> get_named_history_keys;
  // "getHistory": (volume, "variant" or null, "timeScale" (a number), reply
  // out, context, request).
  std::function<Error(const std::string& name, const Value* variant, const Value& time_scale, Value* reply,
                      keelhub::Context* context, const Value& request)>
      get_named_history_data;
  // "getLocalProperties": (caller is admin, "remoteAddress" or null, volume,
  // reply out).
  std::function<Error(bool is_admin, const Value* remote_address, const std::string& name, Value* reply)>
      get_local_properties;
  // "setLocalProperties": (caller is admin, "remoteAddress" or null, volume,
  // "properties" (a dictionary), reply out).
  std::function<Error(bool is_admin, const Value* remote_address, const std::string& name, const Value& properties,
                      Value* reply)>
      set_local_properties;
  // "getRemoteProperties": (volume, "ipAddress", "userName", password, save
  // flag, session ID in/out, reply out). Password and session ID are none
  // unless the request holds strings.
  std::function<Error(const std::string& name, const std::string& address, const std::string& user_name,
                      const std::optional<std::string>& password, bool save_to_keychain,
                      std::optional<std::string>* session_id, Value* reply)>
      get_remote_properties;
  // "setRemoteProperties": as above with "properties" (a dictionary).
  std::function<Error(const std::string& name, const std::string& address, const std::string& user_name,
                      const std::optional<std::string>& password, bool save_to_keychain,
                      std::optional<std::string>* session_id, const Value& properties, Value* reply)>
      set_remote_properties;
  // "getComputersProperties": (volume, "computers" when an array, else
  // "credentials" when an array, else null; reply out).
  std::function<Error(const std::string& name, const Value* computers_or_credentials, Value* reply)>
      get_computers_properties;
  // "setComputersProperties": (volume, "computers" (an array), reply out).
  std::function<Error(const std::string& name, const Value& computers, Value* reply)> set_computers_properties;
  // "getDirectoryAffinities": (volume, reply out).
  std::function<Error(const std::string& name, Value* reply)> get_directory_affinities;
  // "setDirectoryAffinities": (volume, "affinityConfiguration" (a
  // dictionary), reply out).
  std::function<Error(const std::string& name, const Value& configuration, Value* reply)> set_directory_affinities;
  // "getQuotas": (volume, reply out).
  std::function<Error(const std::string& name, Value* reply)> get_quotas;
  // "setQuotas": (volume, "quotas" (an array), reply out).
  std::function<Error(const std::string& name, const Value& quotas, Value* reply)> set_quotas;

  // --- every idle call, for each volume of the SAN --------------------------

  std::function<Error(const std::string& name, keelhub::Context* context)> update_named_history_data;
};

// The process-wide table, handlers(), filled while the bundle loads and read
// by the dispatcher afterwards; Registration<F> fills one slot for as long
// as it lives.
TALMO_SLOT_TABLE(Handlers, handlers);

}  // namespace talmovol
