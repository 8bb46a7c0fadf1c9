// User and group quotas of a volume, through its FSM: every record as a
// dictionary, and a console's list of changes applied record by record.
// Functions that exchange messages hold the TQAdmin class lock
// (talmo_brov_interface.h) from entry to every exit, except the reading of
// all records, which takes it for each exchange: a volume of thousands of
// records holds no other user of the library (the idle calls on the main
// thread) behind it for more than one record. The record conversions take
// no lock.
//
// Quota dictionary:
//   "name"           user or group name ("" when it is not text)
//   "type"           "user" or "group"
//   "amountUsed", "hardLimit", "softLimit"   bytes (unsigned 64-bit)
//   "timeLimit"      grace time limit, as the FSM gives it (unsigned)
//   "timeRemaining"  grace time left (signed; negative once the grace is over)
//   "_id_"           "<type>/<name>"
// Only records with a hard limit, a soft limit and a time limit, all
// non-zero, become dictionaries.
//
// Change record: "_id_" "<type>/<name>" (required); "_newid_" (a new
// record) or "_obsoleteid_" (a record to remove), each "YES" or a true
// number; any of "hardLimit", "softLimit" (bytes) and "timeLimit".
//
// Applying a list: an "_id_" that is not exactly two words around one "/"
// stops the list with kStatusQuotaNotRead (earlier records stay applied).
// Any other faulty record is logged and left out while the others are
// applied, and the first such failure is the result: kStatusQuotaNotRead for
// a record the FSM cannot take as it stands (a type other than "user" or
// "group", an empty or over-long name, a limit that is negative, not a whole
// number of bytes in range or a time limit above 32 bits, or a new or changed
// record for a name this computer's users and groups do not know; removals
// need no such name), kStatusQuotaNotWritten for a write the FSM refused.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/talmo_statuses.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/plist/value.h"

// --- reading ---------------------------------------------------------------------------

// All quota dictionaries of the volume (users first, then groups, each in the
// FSM's order); none on any failure, and none once *stop is set (looked at
// before each record). handle is a name-service connection.
std::optional<plist::Array> get_quotas_for_fsmvol_named(int handle, const std::string& volumeName,
                                                        const std::atomic<bool>* stop = nullptr);
// The same through an FSM connection.
std::optional<plist::Array> get_fsmvol_quotas(int fsmHandle, const std::atomic<bool>* stop = nullptr);
std::optional<plist::Value> dictionary_from_quota(const TQAdminQuota& record);

// --- applying changes ---------------------------------------------------------------------

// 0, kStatusQuotaVolumeNotListed, kStatusQuotaFsmUnreachable or a result of
// set_fsmvol_quotas.
int set_quotas_for_fsmvol_named(int handle, const std::string& volumeName, const plist::Value& changes);
int set_fsmvol_quotas(int fsmHandle, const plist::Value& changes);

// type is "user" or "group". get: 0 or kStatusQuotaNotRead; set: 0 or
// kStatusQuotaNotWritten (a soft limit above the hard limit is lowered to it).
int get_quota_by_name(int fsmHandle, TQAdminQuota* record, const std::string& name, const std::string& type);
int set_quota_by_name(int fsmHandle, TQAdminQuota* record, const std::string& name, const std::string& type);

// Record conversions (no lock). quota_from_dictionary starts from a zero
// record; merge_diff_into_quota sets the limits the change holds as numbers.
void quota_from_dictionary(TQAdminQuota* record, const plist::Value& change);
void merge_diff_into_quota(TQAdminQuota* record, const plist::Value& change);
void zero_out_quota(TQAdminQuota* record);
