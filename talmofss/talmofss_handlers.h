// The SAN plug-in's handler slots: every request handler, start-up service,
// idle step and state source that the dispatcher calls but another module of
// the plug-in implements. The dispatcher calls only through these slots, so a
// module joins the plug-in by filling its slots; an empty slot means "not
// there yet": its command gets no reply (the host answers
// "UNEXPECTED_COMMAND"), its service is skipped, its state key takes its
// empty value.
//
// How a module registers (in its own .cpp, talmofss/*.cpp joins the bundle):
//
//   #include "talmofss/talmofss_handlers.h"
//
//   static const talmofss::Registration registered_send_email(
//       &talmofss::Handlers::send_notification_email_with_info, send_notification_email_with_info);
//
// The Registration fills the slot when the bundle is loaded and empties it
// again when the bundle is unloaded. Any callable whose parameters accept the
// slot's arguments fits (a function, a lambda adapting an extra parameter).
//
// Conventions of the slots: a handler returns an error string, or none on
// success. Output arguments point at values that start out null; a handler
// that leaves its reply null produces no reply. Request values are handed on
// as they came (numbers as plist values, optional keys as null pointers when
// absent).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/talmo_email.h"
#include "common/talmo_slot_registration.h"
#include "keelhub/context.h"
#include "platform/plist/value.h"

namespace talmofss {

// A handler's result: an error string such as "CANNOT_MALLOC_ERR", or none.
using Error = std::optional<std::string>;
using plist::Value;

struct Handlers {
  // --- request handlers, in the order of the command table -----------------

  // "getLogPaths": (reply out).
  std::function<Error(Value* reply)> get_log_paths;
  // "tailFile": (path, offset in/out, amount in/out, contents out, context,
  // request). offset and amount hold the request's numbers; the reply carries
  // them as the handler leaves them, with "tailContents" from contents.
  std::function<Error(const std::string& path, Value* offset, Value* amount, Value* contents, keelhub::Context* context,
                      const Value& request)>
      get_tail_contents;
  // "getHistoryKeys": (reply out).
  std::function<Error(Value* reply)> get_history_keys;
  // "getHistory": ("variant" or null, "timeScale" (a number), reply out,
  // context, request).
  std::function<Error(const Value* variant, const Value& time_scale, Value* reply, keelhub::Context* context,
                      const Value& request)>
      get_history_data;
  // "getRosterRecords", "getLUNRecords": (request, reply out, context).
  std::function<Error(const Value& request, Value* reply, keelhub::Context* context)> get_roster_records;
  std::function<Error(const Value& request, Value* reply, keelhub::Context* context)> get_lun_records;
  // "readSettings", "writeSettings": (request, reply out).
  std::function<Error(const Value& request, Value* reply)> read_settings;
  std::function<Error(const Value& request, Value* reply)> write_settings;
  // "getLocalProperties": (caller is admin, "remoteAddress" or null, reply out).
  std::function<Error(bool is_admin, const Value* remote_address, Value* reply)> get_local_properties;
  // "setLocalProperties": (caller is admin, "remoteAddress" or null,
  // "properties" (a dictionary), reply out).
  std::function<Error(bool is_admin, const Value* remote_address, const Value& properties, Value* reply)>
      set_local_properties;
  // "getRemoteProperties": ("ipAddress", "userName", password, save flag,
  // session ID in/out, reply out, use-registry flag). The dispatcher passes
  // the use-registry flag false; password and session ID are none unless the
  // request holds strings.
  std::function<Error(const std::string& address, const std::optional<std::string>& user_name,
                      const std::optional<std::string>& password, bool save_to_keychain,
                      std::optional<std::string>* session_id, Value* reply, bool use_registry)>
      get_remote_properties;
  // "setRemoteProperties": ("ipAddress", "userName", password, save flag,
  // session ID in/out, "properties" (a dictionary), reply out).
  std::function<Error(const std::string& address, const std::optional<std::string>& user_name,
                      const std::optional<std::string>& password, bool save_to_keychain,
                      std::optional<std::string>* session_id, const Value& properties, Value* reply)>
      set_remote_properties;
  // "getComputersProperties": ("computers" when an array, else "credentials"
  // when an array, else null; reply out).
  std::function<Error(const Value* computers_or_credentials, Value* reply)> get_computers_properties;
  // "setComputersProperties": ("computers" (an array), reply out).
  std::function<Error(const Value& computers, Value* reply)> set_computers_properties;
  // "testEmailNotifications": ("subject", "body", "info" (a dictionary)) ->
  // the sender's outcome, replied as {"status": status} with "reason" when
  // the status is not 0.
  std::function<talmo::email::SendOutcome(const std::string& subject, const std::string& body, const Value& info)>
      send_notification_email_with_info;
  // "proveMembership": (request with "nonce", "askerAddress",
  // "answererAddress"; reply out, context). Open to every caller: the reply
  // holds the proof alone.
  std::function<Error(const Value& request, Value* reply, keelhub::Context* context)> prove_membership;
  // "registerMember": (request with "ServiceName"; reply out, context). Open
  // to every caller: the registrant proves itself at the address it came from.
  std::function<Error(const Value& request, Value* reply, keelhub::Context* context)> register_member;

  // --- start-up services, run once on the first idle call, in this order ----

  // Creates the DNS-SD browser with its delegate for (service type, domain,
  // interface index) and keeps both for the life of the process.
  std::function<void(const std::string& service_type, const std::string& domain, int interface_index)>
      start_parley_browser;
  // Creates the network configuration watcher and starts its notifications.
  std::function<void()> start_network_watcher;
  // Asks the DNS-SD publisher to register this computer.
  std::function<void()> register_with_parley;
  // Starts the notifications of the shared Fibre Channel device monitor.
  std::function<void()> start_device_monitor;
  // Refreshes all cache files under /var/run.
  std::function<void()> update_all_var_run_cache;
  // Starts registering with the controllers of the name-server list.
  std::function<void()> start_member_registration;

  // --- every idle call ------------------------------------------------------

  std::function<Error(keelhub::Context* context)> update_history_data;
  // Starts the notification pass on its own thread (and stores the last
  // one's result); never waits for it.
  std::function<Error(keelhub::Context* context)> process_notifications;
  // Publishes the /metrics gauges of this pass (talmofss_gauges.h).
  std::function<Error(keelhub::Context* context)> publish_gauges;

  // --- when the host stops ----------------------------------------------------

  // Ends a running notification pass and stores its result in the context.
  std::function<void(keelhub::Context* context)> stop_notifications;

  // --- session refresh, every 1800 seconds ------------------------------------

  // Refreshes the session IDs this computer advertises.
  std::function<void()> refresh_vorn_session_ids;
  // Body of the detached proxy-session refresh thread.
  std::function<void()> threaded_refresh_proxy_clients;

  // --- sources of the detailed service state ("getState" "withDetails") ------
  // (get_log_paths and get_history_keys above serve as sources too.) A null
  // result stands for "nothing".

  // Array of {"name": volume name}.
  std::function<Value()> get_list_of_volumes;
  // (only with disks, only sharing LUNs, address lists out) -> array of
  // addresses; address lists out receives an array (or dictionary) whose
  // values are arrays of the addresses of one computer each.
  std::function<Value(bool only_with_disks, bool only_sharing_luns, Value* address_lists)> get_list_of_computers;
  // Array of volume summaries.
  std::function<Value()> get_volume_summary;
  // (number of visible LUNs out) -> array of owner controller addresses.
  std::function<Value(Value* visible_luns)> get_owner_controllers;

  // --- shared facts ------------------------------------------------------------

  // "CONTROLLER", "CLIENT" or another text.
  std::function<std::string()> get_role;
};

// The process-wide table, handlers(), filled while the bundle loads and read
// by the dispatcher afterwards; Registration<F> fills one slot for as long
// as it lives.
TALMO_SLOT_TABLE(Handlers, handlers);

}  // namespace talmofss
