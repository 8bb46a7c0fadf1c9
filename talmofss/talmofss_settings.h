// The SAN-wide settings ("readSettings", "writeSettings"): the computers and
// their roles, the LUNs and their labels, the volumes, the notification
// settings and the SAN description, gathered from every computer in one
// dictionary and applied to all of them in one pass.
//
// Settings dictionary (the reply's and the request's "configuration"):
//
//   "SANInfo"               dictionary (saninfo.plist)
//   "Notifications"         dictionary (notifications.plist)
//   "Volumes"               read: volume configuration dictionaries;
//                           write: volume diffs
//   "Disks"                 read: disk records; write: label requests
//   "Computers"             computer records {"ipAddress", "properties", and
//                           for a write the console's credentials}; read:
//                           no "password", properties without
//                           "configurationFiles", "fsmlistContents" and
//                           "sharedSecret"
//   "hostIPAddressesArray"  this computer's addresses (read only)
//
// Reply: {"readStatus", "configuration", "settingsVersion"} (a digest of
// what a write can change); "writeSettings" adds "writeStatus" (the first
// failure's status), "plan" (per volume what the write does to it) and
// "writeResults": one {"ipAddress", "status", "reason"} per computer sent,
// with a "reason" for every computer that did not answer "status" 0 (which
// makes the write fail).
//
// Request keys beside "configuration": "dryRun" (true: every check and
// the change analysis, nothing changed, the plan answered with each
// computer's files that would change) and "ifSettingsVersion" (refused
// with kStatusSettingsChanged when the settings are no longer that
// version). Writes on one computer never overlap.
//
// A volume is made, grown or remade only when its new file is stored on
// this computer and on every controller that serves it; otherwise its
// change is refused (kStatusPropertiesNotSent) and its previous file sent
// back to the controllers that took the new one. A value the request does
// not carry ("SANInfo", "Notifications") is written nowhere.
//
// A "writeSettings" whose configuration cannot be applied as sent is refused
// before anything is changed anywhere (no label, no file, no computer), with
// the status of the step that would have failed:
//   kStatusConfigFileNotParsed    "Volumes" not an array of dictionaries, a
//                                 diff without a string "_id_" or with a
//                                 name that cannot name a file, a volume
//                                 named twice, a new volume without stripe
//                                 groups, a new stripe group without disks
//   kStatusConfigFileNotWritten   a new volume whose Name is not its _id_'s,
//                                 or that names a volume that exists
//   kStatusLabelToolFailed        "Disks" not an array of label requests
//                                 (dictionaries with a string "_id_", string
//                                 labels, a number "size")
//   kStatusPropertiesNotSent      "Computers" not an array of dictionaries
//                                 with a string "ipAddress" and, when
//                                 present, dictionary "properties" whose
//                                 "role" is "CONTROLLER" or "CLIENT",
//                                 "failoverPriority" a number and
//                                 "hostInterface" a dictionary
//   kStatusSanInfoNotWritten      "SANInfo" not a dictionary
//   kStatusNotificationSettingsInvalid  "Notifications" not a dictionary
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

// Asks the request's "computers" (an array), else its "credentials" (an
// array), else "optionalArguments" -> "computers", else every known computer.
std::optional<std::string> read_settings(const plist::Value& request, plist::Value* reply);
// computers: the console's entries, or null for every computer sharing LUNs
// with this one. "CANNOT_MALLOC_ERR" when no reply could be made.
std::optional<std::string> read_settings_with_computers(const plist::Value& request, const plist::Value* computers,
                                                        plist::Value* reply);
// Labels, volume changes, files of every computer, making and growing, and
// every running volume in standby on each controller's chosen interface.
std::optional<std::string> write_settings(const plist::Value& request, plist::Value* reply);

// The "ipAddress" of each interface record that has one.
plist::Array ips_from_host_dicts(const plist::Value& interfaces);

namespace talmofss {

// The early check of a "writeSettings" configuration: 0, or the status to
// refuse it with (see above); why says what is wrong.
int check_settings_configuration(const plist::Value& configuration, std::string* why);

// A copy of a computer record without the console's "password", whose
// properties hold no secret, no volume configuration files and no FSM list.
plist::Value computer_record_for_reading(const plist::Value& record);

}  // namespace talmofss
