// readSettings and writeSettings. Reading gathers the local files, the local
// LUNs and every computer's properties; writing runs, in order: labels, the
// check that no volume is being grown, the merge of the volume changes into
// complete configuration files, backups of the files of volumes to grow, the
// controllers the console did not name, the name-server and FSM lists, the
// shared secret, the fan-out of every computer's files, the making and
// growing of volumes, and every running volume put in standby on every
// controller. Each step's failure is kept as the status when it is the first;
// later steps still run.
#include "talmofss/talmofss_settings.h"

#include <chrono>
#include <mutex>
#include <set>

#include "common/VolumeManager.h"
#include "common/talmo_brov_disks.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/talmo_email.h"
#include "common/talmo_logging.h"
#include "common/talmo_statuses.h"
#include "common/talmo_volume_configs.h"
#include "common/volume_name.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/talmo_configuration.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_sharedsecret.h"
#include "talmofss/talmofss_write_plan.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Holds the first failure of a run and ignores what comes after it. With A and B standing for two
// failure codes, fail(success), fail(A), fail(B) and fail(success) leave A, so a later good step
// cannot clear an earlier bad one. A caller can therefore pass each step's result in without
// testing it first.
class Status {
 public:
  void fail(int code) {
    if (value_ == kStatusSuccess && code != kStatusSuccess) value_ = code;
  }
  int value() const { return value_; }

 private:
  int value_ = kStatusSuccess;
};

// A file that is missing, cannot be parsed or holds something other than a dictionary comes back
// as an empty dictionary, so callers cannot tell these cases from a file with no entries.
Dictionary read_dictionary_file(const std::string& path) {
  std::optional<Value> v = plist::read_file(path);
  if (v && v->is_dictionary()) return *v->dict_if();
  return Dictionary{};
}

// The volume name of a volume diff's "_id_".
std::string volume_name_of_id(const std::string& id) {
  // "Volume_Data" gives "Data", and an id without the prefix is returned as it is. One prefix is
  // taken off at most: "Volume_Volume_A" gives "Volume_A". An id shorter than the prefix compares
  // unequal, so substr never starts past its end.
  constexpr std::string_view prefix = "Volume_";
  return id.compare(0, prefix.size(), prefix) == 0 ? id.substr(prefix.size()) : id;
}

// Marker truth: "YES" exactly, or a number with a true value.
bool marker_set(const Value& item, std::string_view key) {
  // A marker that is absent counts as not set.
  const Value* v = item.get(key);
  return v && v->truth();
}

// The role is compared exactly, case included, and missing properties or a role that is not a
// string mean no. A true result therefore also proves that the record has properties, which the
// standby loop of write_settings relies on when it uses them without a null test.
bool is_controller(const Value& computer) {
  const Value* properties = computer.get("properties");
  const std::string* role = properties ? properties->get_string("role") : nullptr;
  return role && *role == "CONTROLLER";
}

// A record without a string ipAddress gives an empty string, which is good enough for logging and
// for the set of sent addresses.
std::string address_of(const Value& computer) {
  const std::string* address = computer.get_string("ipAddress");
  return address ? *address : std::string();
}

// updateWithDictionary: the entries of `from` in addition to or in place of
// those of `into`; nested dictionaries merge the same way.
void update_with_dictionary(Dictionary& into, const Dictionary& from) {
  // Merging {a: {y: 3}} into {a: {x: 1, y: 2}} gives {a: {x: 1, y: 3}}. Anything that is not a
  // dictionary on both sides is replaced whole, arrays included, and no key is ever removed: an
  // entry that `from` leaves out keeps its old value.
  for (const auto& [key, value] : from) {
    Dictionary* mine = into.find_dict(key);
    if (mine && value.is_dictionary()) {
      update_with_dictionary(*mine, *value.dict_if());
    } else {
      into.set(key, value);
    }
  }
}

// Step 9a: registered controllers sharing LUNs with this computer that the
// console did not send.
Array missing_controllers(const Array& computers) {
  // Walks the registered addresses and keeps the controllers of which no address was sent. The
  // result is appended to the console's own list in write_settings, so these controllers get the
  // same files as the ones it named.
  std::set<std::string> sent;
  for (const Value& c : computers) sent.insert(address_of(c));
  Array missing;
  std::set<std::string> taken;  // every address of a computer already added
  for (const std::string& address : get_list_of_computers(false, true)) {
    if (taken.count(address)) continue;
    const std::optional<Value> record = get_registered_computer_by_ip(address);
    if (!record || !is_controller(*record)) continue;
    const Array* addresses = record->get_array("IPv4Addresses");
    if (!addresses) continue;
    // A computer with several interfaces may be sent under one address and listed here under
    // another, so all of its addresses are tested. If it has addresses A and B and the console
    // sent B, reaching it through A still counts as known.
    bool known = false;
    for (const Value& a : *addresses) {
      if (a.is_string() && sent.count(*a.string_if())) known = true;
    }
    if (known) continue;
    // Marking all its addresses stops the same computer from being added a second time when the
    // list reaches its next interface.
    for (const Value& a : *addresses) {
      if (a.is_string()) taken.insert(*a.string_if());
    }
    Value copy = *record;
    // The copy is filed under the address that found it, because later steps identify and contact
    // a computer by its ipAddress.
    copy.dict_if()->set("ipAddress", Value(address));
    NError("write_settings: %@ was not passed as input, using its discovered properties", address);
    // The registry's copy is as old as the computer's last advertisement,
    // which a change of its failover priority does not renew: sent back as
    // it is, it would undo that change. Its own current properties are
    // used when it answers.
    Value fresh;
    // The fresh properties replace the registry's only if a session could be restored, the call
    // gave no error, the reply carries no sessionStatus and it holds a properties dictionary.
    // Otherwise the controller is still added, with the registry's copy.
    std::optional<std::string> session = restore_session_id(address, 0);
    if (session && !get_remote_properties(address, std::nullopt, std::nullopt, false, &session, &fresh, false) &&
        !fresh.get("sessionStatus") && fresh.get_dict("properties")) {
      // The stripped form leaves out the computer's present configuration files, FSM list and
      // secret, so they are not sent back to it as though they were new. write_settings adds the
      // current ones where they belong. The properties key itself survives the stripping, so the
      // dereference on the next line holds.
      const Value stripped = talmofss::computer_record_for_reading(fresh);
      copy.dict_if()->set("properties", *stripped.get("properties"));
    }
    missing.push_back(std::move(copy));
  }
  return missing;
}

// Step 8.
void back_up_configuration(const VolumeName& volume) {
  // A backup that fails is logged and does not touch the write's status, so the growing of the
  // volume goes on without it. An earlier backup of the same volume is replaced.
  constexpr const char* fn = "write_settings";
  const std::string from = vorn::config_file(volume.str() + ".cfg");
  const std::string to = from + ".backup";
  std::string text;
  std::string why;
  if (!platform::read_whole_file(from, &text, &why) || !platform::replace_file_atomically(to, text, 022, &why)) {
    NError("%s: Could not back up %@ to %@ (%s)", fn, from, to, why);
  }
}

// Configuration file entries with their paths as the file system names
// them ("/Library/Filesystems/Vorn/config/..."), not as this computer
// resolves them under its root: each computer resolves them under its own.
void use_file_system_paths(Array* entries) {
  // Paths that do not begin with the local directory are left alone. The check after the fan-out
  // looks entries up by the file system's form of the path, so this has to have run before then.
  const std::string local = platform::system_path(vorn::kConfigDirectory);
  for (Value& entry : *entries) {
    Value* given = entry.get("path");
    std::string* path = given ? given->string_if() : nullptr;
    if (path && path->compare(0, local.size(), local) == 0) {
      *path = std::string(vorn::kConfigDirectory) + path->substr(local.size());
    }
  }
}

// For optional fields: leaving the key out is fine, giving it a value of another type is not.
bool is_string_or_absent(const Value& dict, std::string_view key) {
  const Value* v = dict.get(key);
  return !v || v->is_string();
}

}  // namespace

// Turns a list of interface records into a plain array of their addresses, in the same order.
// Records without a string ipAddress are skipped, and a value that is not an array gives an empty
// result, so a caller may pass an empty Value for a missing key.
Array ips_from_host_dicts(const Value& interfaces) {
  Array out;
  if (const Array* records = interfaces.array_if()) {
    for (const Value& record : *records) {
      if (const std::string* ip = record.get_string("ipAddress")) out.emplace_back(*ip);
    }
  }
  return out;
}

namespace talmofss {

// Works on a copy, so the caller's record keeps its password and files. The password is taken from
// the top level of the record, the three other keys from inside its properties. A record without a
// properties dictionary loses the password alone.
Value computer_record_for_reading(const Value& record) {
  Value copy = record;
  // The console's password is not echoed back into a reply that may be
  // saved to a file.
  if (Dictionary* fields = copy.dict_if()) fields->erase("password");
  if (Dictionary* properties = copy.get_dict("properties")) {
    for (const char* key : {"configurationFiles", "fsmlistContents", "sharedSecret"}) properties->erase(key);
  }
  return copy;
}

// Looks at the whole configuration before anything is written and stops at the first problem, with
// the reason in `why` and the status of the step it belongs to. A section that is absent passes.
// Later steps depend on the shapes proved here, for instance when they iterate over Disks or
// Computers without testing the elements again.
int check_settings_configuration(const Value& configuration, std::string* why) {
  if (const Value* info = configuration.get("SANInfo"); info && !info->is_dictionary()) {
    *why = "SANInfo is not a dictionary";
    return kStatusSanInfoNotWritten;
  }
  if (const Value* notifications = configuration.get("Notifications");
      notifications && !notifications->is_dictionary()) {
    *why = "Notifications is not a dictionary";
    return kStatusNotificationSettingsInvalid;
  }
  // The notification settings as the write would leave them.
  if (const Value* notifications = configuration.get("Notifications");
      notifications && notifications->is_dictionary()) {
    // A request may carry just a few of the notification keys, so it is judged together with the
    // stored ones: a change that is fine alone can still be refused for what it makes of the
    // whole. A missing file counts as no stored settings.
    Dictionary merged = read_dictionary_file(vorn::config_file("notifications.plist"));
    update_with_dictionary(merged, *notifications->dict_if());
    if (std::optional<std::string> problem = talmo::email::notification_settings_problem(Value(std::move(merged)))) {
      *why = *problem;
      return kStatusNotificationSettingsInvalid;
    }
  }
  if (const Value* disks = configuration.get("Disks")) {
    if (!disks->is_array()) {
      *why = "Disks is not an array";
      return kStatusLabelToolFailed;
    }
    for (const Value& request : *disks->array_if()) {
      const Value* size = request.get("size");
      // Only the _id_ is required. The three labels and the size may be left out, but when present
      // they must have the right type; the size may be an integer or a real.
      if (!request.is_dictionary() || !request.get_string("_id_") || !is_string_or_absent(request, "name") ||
          !is_string_or_absent(request, "truncRelabelName") || !is_string_or_absent(request, "oldName") ||
          (size && !(size->is_integer() || size->is_real()))) {
        *why = "a label request is not a dictionary with a string _id_, string labels and a number size";
        return kStatusLabelToolFailed;
      }
    }
  }
  if (const Value* volumes = configuration.get("Volumes")) {
    if (!volumes->is_array()) {
      *why = "Volumes is not an array";
      return kStatusConfigFileNotParsed;
    }
    // Duplicates are found after the prefix is taken off, so "Volume_A" and "A" in one request
    // collide. Both would change the same configuration file.
    std::set<std::string> names;
    for (const Value& diff : *volumes->array_if()) {
      const std::string* id = diff.get_string("_id_");
      if (!diff.is_dictionary() || !id) {
        *why = "a volume is not a dictionary with a string _id_";
        return kStatusConfigFileNotParsed;
      }
      const std::string name = volume_name_of_id(*id);
      // The name becomes part of a path in the configuration directory, so it has to pass
      // VolumeName before it is used for anything else.
      const std::optional<VolumeName> volume = VolumeName::from(name);
      if (!volume) {
        *why = "volume name '" + name + "' cannot name a file";
        return kStatusConfigFileNotParsed;
      }
      if (!names.insert(name).second) {
        *why = "volume " + name + " is named twice";
        return kStatusConfigFileNotParsed;
      }
      // A volume to delete needs no stripe groups, so the remaining checks are skipped. The
      // duplicate test has already run, which means that one request cannot delete a volume and
      // make another of the same name.
      if (marker_set(diff, "_obsoleteid_")) continue;
      const bool is_new = marker_set(diff, "_newid_");
      if (is_new) {
        // Making a volume erases what has its name: an existing volume is
        // changed through its own diff, never made anew as a "new" one.
        const std::string* declared = diff.get_string("Name");
        // The existence test below goes by the _id_. Requiring the Name to be equal makes that
        // test cover the Name as well; without it, a new volume could pass under an unused _id_
        // while carrying the Name of an existing one.
        if (!declared || *declared != name) {
          *why = "new volume " + name + " has a Name that is not its _id_";
          return kStatusConfigFileNotWritten;
        }
        if (volume_exists(*volume)) {
          *why = "new volume " + name + " names a volume that exists";
          return kStatusConfigFileNotWritten;
        }
      }
      const Value* groups = diff.get("StripeGroups");
      if (groups && !groups->is_array()) {
        *why = "the stripe groups of volume " + name + " are not an array";
        return kStatusConfigFileNotParsed;
      }
      if (is_new && (!groups || groups->array_if()->empty())) {
        *why = "new volume " + name + " has no stripe group";
        return kStatusConfigFileNotParsed;
      }
      // A diff of an existing volume may leave its stripe groups out when it does not change them;
      // a new volume has already been refused by now if it has none.
      if (!groups) continue;
      for (const Value& group : *groups->array_if()) {
        if (!group.is_dictionary()) {
          *why = "a stripe group of volume " + name + " is not a dictionary";
          return kStatusConfigFileNotParsed;
        }
        if (marker_set(group, "_obsoleteid_")) continue;
        // Groups that an existing volume already has are not asked for disks, since a diff may
        // name one just to change another field. In a new volume the group's own marker does not
        // matter: all its groups are checked, apart from those marked obsolete.
        if (!is_new && !marker_set(group, "_newid_")) continue;
        const Value* nodes = group.get("Nodes");
        // One node that is staying and names its device as a string is enough. Nodes marked
        // obsolete do not count, so a new group cannot pass on disks it is giving up.
        bool has_disk = false;
        if (nodes && nodes->is_array()) {
          for (const Value& node : *nodes->array_if()) {
            if (node.is_dictionary() && !marker_set(node, "_obsoleteid_") && node.get_string("NodeDiskDevice")) {
              has_disk = true;
            }
          }
        }
        if (!has_disk) {
          const std::string* group_id = group.get_string("_id_");
          *why = "stripe group " + (group_id ? *group_id : std::string("?")) + " of volume " + name + " has no disk";
          return kStatusConfigFileNotParsed;
        }
      }
    }
  }
  if (const Value* computers = configuration.get("Computers")) {
    if (!computers->is_array()) {
      *why = "Computers is not an array";
      return kStatusPropertiesNotSent;
    }
    for (const Value& computer : *computers->array_if()) {
      const Value* properties = computer.get("properties");
      if (!computer.is_dictionary() || !computer.get_string("ipAddress") ||
          (properties && !properties->is_dictionary())) {
        *why = "a computer is not a dictionary with a string ipAddress and dictionary properties";
        return kStatusPropertiesNotSent;
      }
      // A computer may be sent with an address alone. write_settings then passes it on with
      // nothing added and logs the fact.
      if (!properties) continue;
      const std::string address = *computer.get_string("ipAddress");
      const Value* role = properties->get("role");
      // The role decides who receives the configuration files, so a misspelt one is refused here;
      // otherwise is_controller would quietly treat that computer as not being a controller.
      // Leaving the role out is allowed.
      if (role && (!role->is_string() || (*role->string_if() != "CONTROLLER" && *role->string_if() != "CLIENT"))) {
        *why = "the role of " + address + " is neither CONTROLLER nor CLIENT";
        return kStatusPropertiesNotSent;
      }
      const Value* priority = properties->get("failoverPriority");
      if (priority && !(priority->is_integer() || priority->is_real())) {
        *why = "the failoverPriority of " + address + " is not a number";
        return kStatusPropertiesNotSent;
      }
      const Value* chosen = properties->get("hostInterface");
      if (chosen && (!chosen->is_dictionary() || !is_string_or_absent(*chosen, "ipAddress"))) {
        *why = "the hostInterface of " + address + " is not an interface record";
        return kStatusPropertiesNotSent;
      }
    }
  }
  return kStatusSuccess;
}

}  // namespace talmofss

// Looks for the computers under "computers", then "credentials", then "computers" inside
// "optionalArguments", and takes the first of them that is an array. A value of another type does
// not stop the search; if none fits, null is passed on.
std::optional<std::string> read_settings(const Value& request, Value* reply) {
  const Value* computers = request.get("computers");
  if (!computers || !computers->is_array()) computers = request.get("credentials");
  if (!computers || !computers->is_array()) {
    const Value* optional = request.get("optionalArguments");
    computers = optional ? optional->get("computers") : nullptr;
  }
  if (computers && !computers->is_array()) computers = nullptr;
  return read_settings_with_computers(request, computers, reply);
}

// Always returns no error: trouble in gathering is reported as readStatus, next to whatever could
// be read. The status is that of the first part to fail, in the order configuration files, disks,
// computer properties, and a failed part does not keep the later ones from being read.
std::optional<std::string> read_settings_with_computers(const Value& /*request*/, const Value* computers,
                                                        Value* reply) {
  constexpr const char* fn = "read_settings";
  Dictionary notifications = read_dictionary_file(vorn::config_file("notifications.plist"));
  Dictionary san_info = read_dictionary_file(vorn::config_file("saninfo.plist"));

  Array volumes;
  int status = parse_config_files(&volumes);

  Value disks{Array{}};
  int disk_status = kStatusSuccess;
  {
    // The block ends the connection and then the admin lock before the computers are contacted, so
    // a slow computer does not hold up others waiting for the lock.
    TQAdminLock lock(fn);
    FsConnection connection = FsConnection::local();
    disk_status = connection ? get_all_disks(connection.get(), &disks) : kStatusNoNameService;
  }
  if (status == kStatusSuccess) status = disk_status;

  Array records;
  Value fan_out;
  const std::optional<std::string> error = get_computers_properties(computers, &fan_out);
  const Array* answered = fan_out.get_array("computers");
  if (error || !answered) {
    NError("read_settings: Could not get computer properties");
    if (status == kStatusSuccess) status = kStatusPropertiesNotGathered;
  } else {
    NLog("read_settings: Got %d computer properties", static_cast<int>(answered->size()));
    for (const Value& record : *answered) records.push_back(talmofss::computer_record_for_reading(record));
  }

  Array host_ips;
  for (const std::string& ip : get_host_ips()) host_ips.emplace_back(ip);

  Dictionary configuration;
  configuration.set("SANInfo", Value(std::move(san_info)));
  configuration.set("Notifications", Value(std::move(notifications)));
  configuration.set("Volumes", Value(std::move(volumes)));
  // The reply has an array of disks even when the name service could not be reached; readStatus
  // tells that apart from a computer that sees no disks.
  configuration.set("Disks", disks.is_array() ? disks : Value(Array{}));
  configuration.set("Computers", Value(std::move(records)));
  configuration.set("hostIPAddressesArray", Value(std::move(host_ips)));
  Value settings(std::move(configuration));
  // The version is worked out from the complete settings, before they are moved into the reply. A
  // client hands it back as ifSettingsVersion to make its write conditional on nothing having
  // changed.
  const std::string version = talmofss::settings_version(settings);
  *reply = Value(Dictionary{
      {"readStatus", Value(status)}, {"configuration", std::move(settings)}, {"settingsVersion", Value(version)}});
  return std::nullopt;
}

namespace {

// Writes never overlap on one computer: a second one waits, and is judged
// against the settings the first one left.
std::mutex& write_lock() {
  // The mutex is not recursive and write_settings holds it until it returns, so nothing it calls
  // on the same thread may start another write. Reading does not take it.
  static std::mutex lock;
  return lock;
}

// Whether a computer record, as it will be sent, stores the volume
// configuration files: a controller that sees LUNs.
bool stores_configuration_files(const Value& computer) {
  // An absent visibleDisks counts as seeing LUNs; only an empty array rules a controller out. This
  // must stay in step with the tests in write_settings that decide who is sent configurationFiles,
  // because the checks after the fan-out use this function to tell whose failure matters.
  const Value* properties = computer.get("properties");
  if (!properties || !properties->is_dictionary() || !is_controller(computer)) return false;
  const Array* visible = properties->get_array("visibleDisks");
  return !(visible && visible->empty());
}

std::vector<VolumeName> volumes_to_make_or_grow(const VolumeMerge& merge) {
  std::vector<VolumeName> names = merge.toMake;
  names.insert(names.end(), merge.toGrow.begin(), merge.toGrow.end());
  return names;
}

// A volume is remade or deleted only while nothing runs it: its FSM would
// go on with the old layout (and the maker refuses an active volume once its
// new file is written everywhere). A state that cannot be read refuses too.
void refuse_erasing_running_volumes(VolumeMerge* merge) {
  constexpr const char* fn = "write_settings";
  // The names are collected first so that the admin lock and the connection are taken just when
  // there is something to erase, and so that refuse is not called while the loop is walking
  // merge->volumes. Volumes that already have a failure are passed over.
  std::vector<std::pair<VolumeName, std::string>> erasing;  // name, what would happen
  for (const VolumePlan& p : merge->volumes) {
    if (p.status != 0) continue;
    // (A volume to remake or delete is named by a diff, whose name was checked.)
    const std::optional<VolumeName> name = VolumeName::from(p.name);
    if (!name) continue;
    if (p.action == "remake") erasing.emplace_back(*name, "remade");
    if (p.action == "delete") erasing.emplace_back(*name, "deleted");
  }
  if (erasing.empty()) return;
  TQAdminLock lock(fn);
  FsConnection connection = FsConnection::local();
  for (const auto& [name, what] : erasing) {
    if (!connection) {
      merge->refuse(name, kStatusVolumeRunning,
                    "the port mapper cannot be asked whether it runs, so it is not " + what);
      continue;
    }
    const int state = state_of_volume(connection.get(), name);
    if (state == 1 || state == 2) {
      merge->refuse(name, kStatusVolumeRunning, "it is running; stop it before it is " + what);
    }
  }
}

// The "computers" key is left out when there is no per-computer plan, as after a real write or a
// refusal. A refusal passes an empty merge and so answers with an empty list of volumes.
Value plan_value(const VolumeMerge& merge, const Array* computers, int write_status) {
  Array volumes;
  for (const VolumePlan& p : merge.volumes) volumes.push_back(p.toValue());
  Dictionary plan{{"writeStatus", Value(write_status)}, {"volumes", Value(std::move(volumes))}};
  if (computers) plan.set("computers", Value(*computers));
  return Value(std::move(plan));
}

// Per computer, the files the write would replace or remove there, from
// each computer's current properties; a computer that does not answer has
// the reason instead.
Array computers_plan(const Array& copies, const Array& computers) {
  // The computers are asked with the records as they were before the new files were added, so this
  // request does not carry those files around. What would be sent is taken from `copies` and
  // compared with the answers below.
  Value current;
  const Value computers_value(computers);
  const std::optional<std::string> error = get_computers_properties(&computers_value, &current);
  const Array* results = error ? nullptr : current.get_array("computers");
  Array out;
  for (const Value& copy : copies) {
    Dictionary entry{{"ipAddress", Value(copy.string_at("ipAddress"))}};
    const Value* result = results ? talmofss::result_for(copy, *results) : nullptr;
    const Value* now = result ? result->get("properties") : nullptr;
    const Value* sent = copy.get("properties");
    // An entry gets either "files" or "reason". An empty "files" means the computer answered and
    // nothing there would change; "reason" is its sessionStatus if it gave one, or the fixed text
    // if there is no usable result.
    if (now && now->is_dictionary() && !result->get_string("sessionStatus")) {
      Array files;
      if (sent) {
        for (const std::string& f : talmofss::files_that_change(*sent, *now)) files.emplace_back(f);
      }
      entry.set("files", Value(std::move(files)));
    } else {
      const std::string* session = result ? result->get_string("sessionStatus") : nullptr;
      entry.set("reason", Value(session ? *session : std::string("not contacted: no credentials")));
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

// The controllers that took a write of files for volumes that are then not
// made or grown get those volumes' previous files back (none for a new
// volume), so that no controller keeps a file that does not match the
// volume's data.
void send_back_previous_files(const char* fn, const Array& copies, const Array& write_results,
                              const std::vector<const VolumePlan*>& volumes) {
  // The entries are the same for all receivers, so they are built once. A volume being created has
  // no earlier text to restore; the others use the text the merge recorded as current.
  Array entries;
  for (const VolumePlan* p : volumes) {
    const std::string previous = p->action == "create" ? std::string() : p->currentText;
    entries.emplace_back(Dictionary{{"path", Value(std::string(vorn::kConfigDirectory) + p->name + ".cfg")},
                                    {"contents", Value(previous)}});
  }
  Array back;
  // The copies and the results are matched by index, so both must keep the order of the fan-out.
  // Controllers whose result has a reason are left out because they did not take the new files,
  // and computers that do not store these files were never sent them.
  for (std::size_t i = 0; i < copies.size() && i < write_results.size(); ++i) {
    if (!stores_configuration_files(copies[i]) || write_results[i].get("reason")) continue;
    Dictionary computer;
    // Just what is needed to reach the computer and log in is carried over. The properties are
    // built anew with the configuration files alone, so the restore does not send the other
    // settings a second time.
    for (const char* key : {"ipAddress", "userName", "password", "sessionID", "shouldSaveToKeychain"}) {
      if (const Value* v = copies[i].get(key)) computer.set(key, *v);
    }
    computer.set("properties", Value(Dictionary{{"configurationFiles", Value(entries)}}));
    back.emplace_back(std::move(computer));
  }
  if (back.empty()) return;
  NError("%s: Sending the previous configuration files back to %d controllers", fn, static_cast<int>(back.size()));
  // The result is dropped on purpose: the caller has already recorded why the volumes were
  // refused, and that failure comes first.
  Value ignored;
  set_computers_properties(Value(std::move(back)), &ignored);
}

}  // namespace

// The return value is the error of the closing read; how the write itself went is in the reply's
// writeStatus. There are three ways out: a refusal before any change, a dry run that stops after
// planning, and the full run. Each of them reads the settings into the reply first and then adds
// its own keys.
std::optional<std::string> write_settings(const Value& request, Value* reply) {
  constexpr const char* fn = "write_settings";
  NLog("write_settings: Entering...");
  // Taken before the lock, so the time logged at the end includes any wait for another write.
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> serialised(write_lock());
  const bool dry_run = plist::truth_of(request.get("dryRun"));
  Status status;
  VolumeMerge merge;
  std::optional<Array> computers;  // step 9's, none without "Computers"
  Array write_results;
  std::optional<Array> planned_computers;

  const Value* configuration = request.get("configuration");
  // A configuration that is not a dictionary is treated as none at all: the steps that depend on
  // it are skipped and the reply describes the present settings.
  if (configuration && !configuration->is_dictionary()) configuration = nullptr;
  const Value* sent_computers = configuration ? configuration->get("Computers") : nullptr;
  if (sent_computers && !sent_computers->is_array()) sent_computers = nullptr;

  // A refusal before anything changes answers the settings as they are.
  auto answer_refusal = [&](int refused, const std::string& why) {
    if (Dictionary* answer = reply->dict_if()) {
      answer->set("writeStatus", Value(refused));
      answer->set("writeReason", Value(why));
      answer->set("plan", plan_value(VolumeMerge{}, nullptr, refused));
      if (dry_run) answer->set("dryRun", Value(true));
    }
  };
  auto refuse = [&](int refused, const std::string& why) {
    // The read has to come first, because it replaces the whole reply; the refusal's keys would be
    // lost if they were set before it.
    std::optional<std::string> error = read_settings_with_computers(request, sent_computers, reply);
    answer_refusal(refused, why);
    return error;
  };

  if (configuration) {
    std::string why;
    if (const int refused = talmofss::check_settings_configuration(*configuration, &why); refused != 0) {
      NError("%s: Refusing the configuration, %s (status %d)", fn, why, refused);
      return refuse(refused, why);
    }
  }
  // Guards against overwriting someone else's change: if two consoles read version V and one of
  // them writes, the other's write with V is refused when it has its turn. The comparison is made
  // under the write lock, so no other write on this computer can slip in after it. A failed read,
  // an empty version or a wanted version that is not a string refuses as well.
  if (const Value* wanted = request.get("ifSettingsVersion")) {
    Value current;
    std::optional<std::string> error = read_settings_with_computers(request, sent_computers, &current);
    const std::string version = current.string_at("settingsVersion");
    if (error || !wanted->is_string() || version.empty() || *wanted->string_if() != version) {
      NError("%s: Refusing the configuration, it was made for settings version %@ and they are now %@", fn,
             wanted->is_string() ? *wanted->string_if() : std::string("(not a string)"), version);
      *reply = std::move(current);
      answer_refusal(kStatusSettingsChanged, "the settings changed since they were read (version " + version + ")");
      return error;
    }
  }

  if (configuration) {
    // SAN description and notification settings: only what the request
    // carries is written anywhere.
    std::optional<Value> san_info;
    if (const Value* given = configuration->get("SANInfo"); given && given->is_dictionary()) san_info = *given;
    std::optional<Value> notifications;
    if (const Value* given = configuration->get("Notifications"); given && given->is_dictionary()) {
      // This is the same merge that was checked above, so what is sent is what was judged. The
      // full dictionary goes out, not just the request's keys, because the computers are sent it
      // as one property. Without a usable file the request's settings stand alone.
      const std::optional<Value> on_disk = plist::read_file(vorn::config_file("notifications.plist"));
      if (on_disk && on_disk->is_dictionary()) {
        notifications = *on_disk;
        update_with_dictionary(*notifications->dict_if(), *given->dict_if());
      } else {
        notifications = *given;
      }
    }

    // LUN labels: only the requests that change one.
    if (const Value* disks = configuration->get("Disks"); disks && disks->is_array()) {
      // Stays an empty array if there is no connection, and the requests are then compared with no
      // known labels.
      Value current{Array{}};
      {
        TQAdminLock lock(fn);
        FsConnection connection = FsConnection::local();
        if (connection) get_all_disks(connection.get(), &current);
      }
      const Array requests = talmofss::label_requests_to_apply(*disks->array_if(), current);
      if (requests.empty()) {
        NLog("%s: No label changes among %d label requests", fn, static_cast<int>(disks->array_if()->size()));
      } else if (!dry_run) {
        status.fail(update_kzlabels(Value(requests), nullptr));
        // Runs after the labels are written whether or not that worked, provided a handler is set.
        if (const auto& reregister = talmofss::handlers().register_with_parley) reregister();
      }
    }

    // No volume change while one of them is being grown.
    const Value* diffs = configuration->get("Volumes");
    if (diffs && !diffs->is_array()) diffs = nullptr;
    NLog("%s: Checking if volumes are being updated", fn);
    // Skipped when the label step failed, since the volume changes are then dropped anyway.
    if (status.value() == kStatusSuccess && diffs) {
      for (const Value& diff : *diffs->array_if()) {
        const std::string* id = diff.get_string("_id_");
        if (!id) continue;
        const std::string name = volume_name_of_id(*id);
        NLog("%s: Checking if volume %@ is being updated", fn, name);
        // (A name that cannot be a volume's was refused above.)
        const std::optional<VolumeName> volume = VolumeName::from(name);
        if (volume && is_volume_being_updated(*volume, nullptr, nullptr)) {
          NError("%s: Volume %@ is being updated, cannot update", fn, name);
          status.fail(kStatusVolumeBeingGrown);
          break;
        }
        NLog("%s: Volume %@ is not being updated", fn, name);
      }
    }
    NLog("%s: Done checking if volumes are being updated", fn);
    // One failure drops all volume changes of the request, not just those of the volume concerned:
    // with A being grown, a change to B is not made either. The steps for the computers still run.
    if (status.value() != kStatusSuccess) diffs = nullptr;

    merge = merge_volume_diffs(diffs);
    status.fail(merge.status);

    if (sent_computers) {
      computers = *sent_computers->array_if();
      Array missing = missing_controllers(*computers);
      if (!missing.empty()) {
        for (Value& m : missing) computers->push_back(std::move(m));
        NLog("write_settings: Will also consider %d missing controllers", static_cast<int>(computers->size()));
      }
    }

    // A volume is made, grown or remade only from a new file stored on this
    // computer, which runs the file system's tools: otherwise the tool would
    // work from the old file, or the others would hold a file the volume
    // does not match.
    const std::vector<std::string> local_ips = get_host_ips();
    // One record is enough, but it must be this computer's own and be a controller that sees LUNs.
    // If this computer is sent as a CLIENT, for example, all volumes to make or grow are refused
    // below.
    bool stored_here = false;
    if (computers) {
      for (const Value& computer : *computers) {
        if (talmofss::record_is_local(computer, local_ips) && stores_configuration_files(computer)) stored_here = true;
      }
    }
    // The helper returns a new list, so the loop keeps its footing even if refuse takes names out
    // of the merge.
    for (const VolumeName& name : volumes_to_make_or_grow(merge)) {
      if (!computers) {
        merge.refuse(name, kStatusPropertiesNotSent, "no computers were sent, so its new file would reach none");
      } else if (!stored_here) {
        merge.refuse(name, kStatusPropertiesNotSent,
                     "its new file would not be stored on this computer, which makes and grows volumes");
      }
    }
    refuse_erasing_running_volumes(&merge);
    status.fail(merge.status);
    use_file_system_paths(&merge.entries);

    if (!dry_run) {
      // Must come before the fan-out, which also stores new files on this computer: a backup made
      // later would hold the new text under the old one's name.
      for (const VolumeName& volume : merge.toGrow) back_up_configuration(volume);
    }

    if (computers) {
      // Both lists are made once from all computers, the added controllers included, so that the
      // controllers receive identical text.
      const std::string fsmlist = generate_fsmlist(*computers, merge.entries);
      const std::string fsnameservers = generate_fsnameservers(*computers);

      // An existing secret is kept, so computers that already hold it go on matching. A new one is
      // made only when the file is missing or empty. If that fails too, the failure is recorded
      // and the other settings are still sent, without a secret.
      std::optional<std::string> secret = read_shared_secret(vorn::config_file(".auth_secret"));
      if (!secret || secret->empty()) secret = generate_shared_secret();
      if (!secret) status.fail(kStatusSharedSecretNotWritten);

      // Gets one entry per computer in the same order, even for those that have nothing added,
      // since the results of the fan-out are later matched to it by index.
      Array copies;
      for (const Value& computer : *computers) {
        Value copy = computer;
        Dictionary* properties = copy.get_dict("properties");
        if (!properties) {
          NError("write_settings: %@ does not have any properties?", address_of(computer));
          copies.push_back(std::move(copy));
          continue;
        }
        const Array* visible = properties->find_array("visibleDisks");
        // A computer that reports an empty list of LUNs is sent its own properties and nothing
        // more: no files, and no SAN description, notification settings or secret either.
        if (visible && visible->empty()) {
          NLog("write_settings: Not adding file contents to %@ because it sees no LUN", address_of(computer));
          copies.push_back(std::move(copy));
          continue;
        }
        // The lists and volume files go to controllers alone; what follows this block goes to
        // clients as well.
        if (is_controller(computer)) {
          properties->set("fsnameserversContents", Value(fsnameservers));
          properties->set("configurationFiles", Value(merge.entries));
          properties->set("fsmlistContents", Value(fsmlist));
        }
        if (san_info) properties->set("sanInfoDictionary", *san_info);
        if (notifications) properties->set("notificationsDictionary", *notifications);
        if (secret) properties->set("sharedSecret", Value(*secret));
        copies.push_back(std::move(copy));
      }

      if (dry_run) {
        // The copies are complete at this point, so the plan compares exactly what a real run
        // would send.
        planned_computers = computers_plan(copies, *computers);
      } else {
        Value sent_reply;
        const std::optional<std::string> error = set_computers_properties(Value(copies), &sent_reply);
        const Array* results = error ? nullptr : sent_reply.get_array("computers");
        if (!results)
          NError("%s: Could not send the properties to the computers (%s)", fn, error.value_or("no results"));
        const int outcome = talmofss::judge_write_results(copies, results, &write_results);
        for (const Value& result : write_results) {
          if (const std::string* why = result.get_string("reason")) {
            NError("%s: %@ did not take the settings (%@)", fn, result.string_at("ipAddress"), *why);
          }
        }
        status.fail(outcome);

        // Each volume to make or grow: its new file must be on this computer
        // as sent, and on every controller that serves it.
        bool every_controller = true;
        for (std::size_t i = 0; i < copies.size() && i < write_results.size(); ++i) {
          if (stores_configuration_files(copies[i]) && write_results[i].get("reason")) every_controller = false;
        }
        std::vector<const VolumePlan*> taken_back;
        for (const VolumeName& name : volumes_to_make_or_grow(merge)) {
          // The file is read back and compared in full with the text that was sent, so a write
          // that was reported as good but left the old file is caught. A volume without an entry
          // has nothing to compare with and is refused too.
          std::string here;
          platform::read_whole_file(vorn::config_file(name.str() + ".cfg"), &here);
          std::string meant;
          for (const Value& entry : merge.entries) {
            if (entry.string_at("path") == std::string(vorn::kConfigDirectory) + name.str() + ".cfg") {
              meant = entry.string_at("contents");
            }
          }
          if (every_controller && !meant.empty() && here == meant) continue;
          merge.refuse(name, kStatusPropertiesNotSent,
                       every_controller ? "its new file was not stored on this computer"
                                        : "its new file did not reach every controller that serves it");
          // Gathered here and sent back after the loop, so that the controllers are contacted once
          // for all refused volumes.
          if (const VolumePlan* p = merge.plan(name)) taken_back.push_back(p);
        }
        status.fail(merge.status);
        if (!taken_back.empty()) send_back_previous_files(fn, copies, write_results, taken_back);
      }
    }
  }

  // The last point before volumes are made or grown. The settings read here are unchanged ones,
  // and the plan tells what a real run would do with its status up to this step.
  if (dry_run) {
    NLog("%s: Dry run, nothing changed", fn);
    std::optional<std::string> error = read_settings_with_computers(request, sent_computers, reply);
    if (Dictionary* answer = reply->dict_if()) {
      answer->set("writeStatus", Value(status.value()));
      answer->set("dryRun", Value(true));
      answer->set("plan", plan_value(merge, planned_computers ? &*planned_computers : nullptr, status.value()));
    }
    return error;
  }

  // Making and growing.
  for (const VolumeName& volume : merge.toMake) {
    NLog("%s: About to initialize %@", fn, volume);
    status.fail(initialize_volume_named(volume));
    NLog("%s: Done initializing %@", fn, volume);
  }
  for (const VolumeName& volume : merge.toGrow) status.fail(update_volume_named(volume));

  // The volumes that run somewhere.
  std::vector<std::string> running;
  {
    TQAdminLock lock(fn);
    FsConnection connection = FsConnection::local();
    // Asked after the making and growing, so the state seen is the one those steps left. Without a
    // connection the state counts as 0, nothing is taken to be running and the standby step has no
    // volumes to go through.
    for (const std::string& volume : get_list_of_volumes_flat()) {
      const int state = connection ? state_of_volume(connection.get(), volume) : 0;
      if (state == 1 || state == 2) {
        NLog("%s: Planning on looking at volume %@, it is running somewhere", fn, volume);
        running.push_back(volume);
      } else {
        NLog("%s: Not going to look at volume %@, nothing seems to be running it", fn, volume);
      }
    }
  }

  // Every running volume in standby on every controller's chosen interface.
  if (computers) {
    for (const Value& computer : *computers) {
      if (!is_controller(computer)) continue;
      const Value* properties = computer.get("properties");
      const Value* chosen = properties->get("hostInterface");
      const std::string* chosen_ip = chosen ? chosen->get_string("ipAddress") : nullptr;
      const std::string* record_ip = computer.get_string("ipAddress");
      std::string address;
      // The chosen interface wins over the record's own address. If neither is there, the address
      // stays empty and the inner loop logs an error for each running volume instead of making the
      // call.
      if (chosen_ip) {
        address = *chosen_ip;
      } else if (record_ip) {
        address = *record_ip;
        NError("%s: IP of chosen NIC missing, reverting to %@", fn, address);
      }
      const Value* host_ips = properties->get("hostIPs");
      // The host's other addresses go along with the chosen one; a record without hostIPs gives an
      // empty array here.
      const Value addresses = ips_from_host_dicts(host_ips ? *host_ips : Value());
      for (const std::string& volume : running) {
        if (record_ip && !address.empty()) {
          NLog("%s: Making sure volume %@ on host %@ is put in standby on %@", fn, volume, *record_ip, address);
          // The name is the configuration directory's.
          const std::optional<VolumeName> checked = VolumeName::checked("standby_volume_by_host", volume);
          // A name that does not pass the check counts as a volume that was not started, and the
          // loop goes on with the next one.
          status.fail(checked ? standby_volume_by_host(*checked, addresses, address, true) : kStatusVolumeNotStarted);
        } else {
          NError("%s: Could not attempt to proxy start computer, no IP address?", fn);
        }
      }
    }
  }

  NLog("write_settings: Done");
  Value computers_value = computers ? Value(*computers) : Value();
  // Reads with the extended list, so the reply also covers the controllers that were added to the
  // console's. It is the settings as they stand after the write, which gives the client the
  // version to use for its next one.
  std::optional<std::string> error =
      read_settings_with_computers(request, computers ? &computers_value : nullptr, reply);
  if (Dictionary* answer = reply->dict_if()) {
    answer->set("writeStatus", Value(status.value()));
    if (computers) answer->set("writeResults", Value(std::move(write_results)));
    answer->set("plan", plan_value(merge, nullptr, status.value()));
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  NLog("%s: Exiting.  Took %.04f ms.", fn, elapsed);
  return error;
}

namespace {

using talmofss::Handlers;
using talmofss::Registration;

// These objects are built when the program is loaded, and building them puts the two functions
// into the handler table. Both must keep the signature named here.
const Registration<talmofss::Error(const Value&, Value*)> registered_read_settings(&Handlers::read_settings,
                                                                                   read_settings);
const Registration<talmofss::Error(const Value&, Value*)> registered_write_settings(&Handlers::write_settings,
                                                                                    write_settings);

}  // namespace
