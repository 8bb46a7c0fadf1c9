// The volume view's computers (see the header).
#include "talmovol/talmovol_computerproperties.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/talmo_host_names.h"
#include "common/talmo_logging.h"
#include "common/talmo_proxy.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/plist/xml.h"
#include "talmovol/talmovol_mounting.h"

namespace talmovol {

using plist::Array;
using plist::Dictionary;

namespace {

constexpr const char kService[] = "keelhub_talmovol";
constexpr const char kAutomountFile[] = "automount.plist";

// Serves the log lines only. An address that is absent or not a string is shown as "?", so callers
// need not test for null.
std::string remote_text(const Value* remote_address) {
  const std::string* s = remote_address ? remote_address->string_if() : nullptr;
  return s ? *s : std::string("?");
}

// The branch for other callers returns before the host or the mount table is asked anything. It
// fills the same keys with empty values of the same types, so a reader can handle both replies
// alike and tell them apart by "unprivilegedReply".
Dictionary volume_properties(bool is_admin, const std::string& name) {
  if (!is_admin) {
    return Dictionary{{"computerName", ""}, {"parleyName", ""}, {"hostName", ""},
                      {"hostIPs", Array{}}, {"showVolume", 0},  {"unprivilegedReply", true}};
  }
  // The name is tested before it becomes a path, so one that fails the test never reaches
  // mount_point_for_volume and is reported as not mounted.
  const int shown = is_plain_volume_name(name) ? is_volume_mounted(mount_point_for_volume(name)) : kNotMounted;
  return Dictionary{{"computerName", talmo::computer_name().value_or("")},
                    {"parleyName", talmo::local_host_name().value_or("")},
                    {"hostName", talmo::host_name()},
                    {"hostIPs", get_interfaces_info(0)},
                    {"showVolume", shown},
                    {"unprivilegedReply", false}};
}

// Ties the generic proxy to one volume. The proxy's callbacks know only an address, so each
// captures the volume name, by value because the returned peer outlives this call's reference.
// Both pass true as the administrator flag, which yields the full property values, and hand on the
// address, which the local functions use for logging only.
talmo::ProxyPeer volume_peer(const std::string& name) {
  talmo::ProxyPeer p;
  p.service = kService;
  p.volume = name;
  p.choose_nic = false;
  p.registry_shortcut = false;
  p.save_sessions = false;
  p.get_local = [name](const std::string& address, Value* reply) {
    const Value remote(address);
    return get_local_properties(true, &remote, name, reply);
  };
  p.set_local = [name](const std::string& address, const Value& properties, Value* reply) {
    const Value remote(address);
    return set_local_properties(true, &remote, name, properties, reply);
  };
  return p;
}

// Shared body of the two "Computers" requests. The write flag selects reading or writing in the
// fan-out and also how strictly add_uptimes matches addresses.
Error volume_fan_out(const std::string& name, bool write, const Value* entries, Value* reply) {
  // Carries data from one callback to another: list_computers fills it and check reads it, so the
  // listing has to run first. Shared ownership keeps it alive for as long as either callback
  // exists.
  auto pool = std::make_shared<std::vector<std::vector<std::string>>>();
  talmo::FanOut how;
  how.peer = volume_peer(name);
  how.write = write;
  how.list_computers = [pool] { return get_list_of_computers(true, true, pool.get()); };
  how.choose_nic_before_write = true;
  how.log_missing_properties = false;
  // The name is captured by reference, which holds only because fan_out is called while this
  // function's argument is still alive. Capture it by value if the callback is ever kept longer.
  how.check = [&name, write, pool](Array& results, const std::vector<std::string>&) {
    add_uptimes(name, write, *pool, results);
  };
  return talmo::fan_out(how, entries, reply);
}

}  // namespace

// Returns a reference to one function-local object, so a replaced member stays in force for later
// calls until it is put back. Nothing here locks it.
ClientQueries& client_queries() {
  static ClientQueries q{
      .open_connection = [] { return open_fs_connection(); },
      .close_connection = [](int h) { close_fs_connection(h); },
      .clients_of_volume = [](int h, const std::string& v) { return get_clients_for_fsmvol_named(h, v); },
  };
  return q;
}

// Matches every mounted client against every result and edits the results in place. Uptimes are an
// extra: when the connection or the client list fails, the step logs it and leaves the results as
// they were, without failing the request.
void add_uptimes(const std::string& name, bool write, const std::vector<std::vector<std::string>>& pool,
                 Array& results) {
  const char* who = write ? "set_computers_properties" : "get_computer_properties";
  if (!write) NLog("get_computer_properties(%@): Looking for uptimes as viewed by the controller", name);
  const ClientQueries& q = client_queries();
  const int handle = q.open_connection();
  if (handle < 0) {
    NError("%s(%@): open_fs_connection failed (not fatal)", who, name);
    return;
  }
  const std::optional<Array> clients = q.clients_of_volume(handle, name);
  if (!write) {
    NLog("get_computer_properties(%@): Looking through %d mounted clients for uptimes", name,
         clients ? clients->size() : 0);
  }
  // Closed before the list is tested, so that both the early return and the normal path release
  // the connection. The list is held by value and stays usable.
  q.close_connection(handle);
  if (!clients) {
    NError("%s(%@): No client list for volume", who, name);
    return;
  }
  const char* fn = write ? "set_computers_properties" : "get_computers_properties";
  for (const Value& client : *clients) {
    const std::string* type = client.get_string("Type");
    const std::string* address = client.get_string("IPAddress");
    // Entries of another type, or without an address to compare, are passed over.
    if (type == nullptr || *type != "MOUNT" || address == nullptr) continue;
    const Value* uptime = client.get_number("Uptime");
    for (Value& result : results) {
      const std::string* ip = result.get_string("ipAddress");
      if (ip == nullptr) continue;
      // A computer may be listed under one address and mounted through another, so the client's
      // address is compared with all pool addresses of the result's computer.
      bool match = is_same_host_multiple(get_ip_adddresses_of_computer_from_pool(pool, *ip), *address, 0);
      if (match && !write) NLog("%s(%@): %@ is %@", fn, name, *ip, *address);
      // Only reads fall back to addresses known from earlier. After a write, a result without a
      // pool match simply gets no "Uptime".
      if (!match && !write) {
        const std::vector<std::string> known = all_previously_known_ips_for_machine_with_ip(*ip);
        match = std::find(known.begin(), known.end(), *address) != known.end();
        if (match) NLog("%s(%@): %@ is %@ by checking matching session IDs", fn, name, *ip, *address);
      }
      if (!match) continue;
      Value copy = result;
      // A client without a numeric uptime still marks the computer as mounted, with 0. If two
      // clients match one result, the later one's value stays. The dictionary must exist, since
      // "ipAddress" was just read from it.
      copy.dict_if()->set("Uptime", uptime ? *uptime : Value(0));
      // The string behind ip belonged to the replaced value, so ip must not be used from here on.
      result = std::move(copy);
      NLog("%s(%@): Found a mounted client %@ with uptime=%ld", fn, name, *address, uptime ? uptime->int_or() : 0);
    }
  }
}

Error get_local_properties(bool is_admin, const Value* remote_address, const std::string& name, Value* reply) {
  try {
    *reply = Value(Dictionary{{"name", name}, {"properties", volume_properties(is_admin, name)}});
  } catch (const std::bad_alloc&) {
    return std::string("CANNOT_MALLOC_ERR");
  }
  NLog("get_local_properties(%@) from %@: Done", name, remote_text(remote_address));
  return std::nullopt;
}

// Changes the mount first, then the automount file, then reads the properties back. A failed
// mount, unmount or file write is reported as "status" inside a normal reply; the returned error
// comes only from the read-back.
Error set_local_properties(bool is_admin, const Value* remote_address, const std::string& name, const Value& properties,
                           Value* reply) {
  constexpr const char* fn = "set_local_properties";
  NLog("%s(%@): %d, %@, %@ enter", fn, name, is_admin, remote_text(remote_address), name);
  int status = 0;
  // Without a numeric "showVolume" nothing is changed and the reply carries status 0.
  if (const Value* show = properties.get_number("showVolume")) {
    const std::int64_t v = show->int_or();
    NLog("%s(%@): Mount value: %d", fn, name, v);
    const char* value = v == 1 ? "ro" : v == 2 ? "rw" : "no";
    const std::string path = vorn::config_file(kAutomountFile);
    std::optional<Value> file = plist::read_file(path);
    Dictionary stanzas = file && file->dict_if() ? *file->dict_if() : Dictionary{};
    Dictionary stanza;
    // An existing dictionary stanza keeps its other keys, such as "MountOptions"; only "AutoMount"
    // is replaced.
    if (const Dictionary* old = stanzas.find_dict(name)) {
      stanza = *old;
      stanza.set("AutoMount", value);
    } else {
      NLog("%s: '%@' is an old-style automount stanza or doesn't exist, converting to new-style", fn, name);
      stanza = Dictionary{{"AutoMount", value}, {"MountOptions", Dictionary{}}};
    }
    stanzas.set(name, stanza);
    // The new stanza is handed to the mount before it is on disk. The file is written only on
    // status 0, so a failed attempt leaves the recorded choice untouched. For example, 1 mounts
    // with "ro" and then records "ro", while 0 unmounts and then records "no".
    status = v != 0 ? mount_volume_named(name, Value(stanza)) : unmount_volume_named(name);
    if (status == 0 && !plist::write_file(path, Value(std::move(stanzas)), 022)) {
      NError("%s(%@): Count not write automount file to %@", fn, name, path);
      // The mount or unmount has already taken effect and is not undone; only the record of it is
      // lacking.
      status = kStatusAutomountFileNotWritten;
    }
  }
  Value shown;
  // Read after the change, so "showVolume" gives the state actually reached and not the one
  // requested.
  if (Error e = get_local_properties(is_admin, remote_address, name, &shown)) return e;
  shown.dict_if()->set("status", status);
  *reply = std::move(shown);
  NLog("set_local_properties(%@) from %@: Done", name, remote_text(remote_address));
  return std::nullopt;
}

Error get_remote_properties(const std::string& name, const std::string& address, const std::string& user_name,
                            const std::optional<std::string>& password, bool save_to_keychain,
                            std::optional<std::string>* session_id, Value* reply) {
  return talmo::proxy_get_remote_properties(volume_peer(name), address, user_name, password, save_to_keychain,
                                            session_id, reply, false);
}

Error set_remote_properties(const std::string& name, const std::string& address, const std::string& user_name,
                            const std::optional<std::string>& password, bool save_to_keychain,
                            std::optional<std::string>* session_id, const Value& properties, Value* reply) {
  return talmo::proxy_set_remote_properties(volume_peer(name), address, user_name, password, save_to_keychain,
                                            session_id, properties, reply);
}

Error get_computers_properties(const std::string& name, const Value* entries, Value* reply) {
  return volume_fan_out(name, false, entries, reply);
}

Error set_computers_properties(const std::string& name, const Value& entries, Value* reply) {
  return volume_fan_out(name, true, &entries, reply);
}

namespace {

// The signature is spelled out and has to equal the slot's function type, because the constructor
// takes a pointer to exactly that kind of member. A handler whose parameters change needs its slot
// and this line changed too.
const Registration<Error(bool, const Value*, const std::string&, Value*)> registered_get_local(
    &Handlers::get_local_properties, get_local_properties);
const Registration<Error(bool, const Value*, const std::string&, const Value&, Value*)> registered_set_local(
    &Handlers::set_local_properties, set_local_properties);
const Registration<Error(const std::string&, const std::string&, const std::string&, const std::optional<std::string>&,
                         bool, std::optional<std::string>*, Value*)>
    registered_get_remote(&Handlers::get_remote_properties, get_remote_properties);
const Registration<Error(const std::string&, const std::string&, const std::string&, const std::optional<std::string>&,
                         bool, std::optional<std::string>*, const Value&, Value*)>
    registered_set_remote(&Handlers::set_remote_properties, set_remote_properties);
const Registration<Error(const std::string&, const Value*, Value*)> registered_get_computers(
    &Handlers::get_computers_properties, get_computers_properties);
const Registration<Error(const std::string&, const Value&, Value*)> registered_set_computers(
    &Handlers::set_computers_properties, set_computers_properties);

}  // namespace

}  // namespace talmovol
