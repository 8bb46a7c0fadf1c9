// The parts of "writeSettings" that judge rather than act: which label
// requests change anything, which computers took a write and why the others
// did not, which files a write replaces on each computer, and the version
// of the settings a console read.
#pragma once

#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace talmofss {

// The label requests that change a label: a request that names a disk
// that has no label with an empty label (and no old label to remove)
// leaves it as it is, and one that repeats a disk's label and size is no
// change. Everything else is kept as it was sent, to be applied or refused.
// disks: the disk records as read ("_id_", "name", "size").
plist::Array label_requests_to_apply(const plist::Array& requests, const plist::Value& disks);

// Whether a computer record ({"ipAddress", "properties" with "hostIPs"})
// names the computer reached at address.
bool record_names_address(const plist::Value& record, const std::string& address);
// Whether the record is this computer (one of local_addresses).
bool record_is_local(const plist::Value& record, const std::vector<std::string>& local_addresses);

// The fan-out's result for a computer that was sent: the one whose address
// the record names, or null.
const plist::Value* result_for(const plist::Value& sent, const plist::Array& results);

// Judges a fan-out write. sent: the computer records sent; results: the
// fan-out's "computers", or null when the fan-out failed. write_results
// receives one {"ipAddress", "status" when answered, the computer's "error"
// and "sessionStatus" when it has them, "reason" unless it answered 0} per
// computer sent. A computer took the write only when it
// answered "status" 0 and no "error". Returns 0, else the first non-zero
// "status" a computer answered, else kStatusPropertiesNotSent.
int judge_write_results(const plist::Array& sent, const plist::Array* results, plist::Array* write_results);

// The files of the configuration directory that storing sent (the
// properties sent to a computer) replaces or removes on a computer whose
// properties are now current: "<volume>.cfg", "fsnameservers", "fsmlist",
// "role.plist", "saninfo.plist", "notifications.plist", ".auth_secret".
std::vector<std::string> files_that_change(const plist::Value& sent, const plist::Value& current);

// The version of a settings dictionary ("configuration" of readSettings):
// a digest of what a write can change (SAN description, notifications,
// volumes, labels, each computer's role, failover priority and chosen
// interface), the same for every read of unchanged settings.
std::string settings_version(const plist::Value& configuration);

}  // namespace talmofss
