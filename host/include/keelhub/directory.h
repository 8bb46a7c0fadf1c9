// Directory search: users and groups as this computer's name service
// switch (NSS) sees them, so that LDAP or SSSD users appear where the
// computer is set up for them. Exact names use the keyed lookups
// (getpwnam, getgrnam), which also work where a directory service does not
// allow listing; the other kinds of match walk getpwent and getgrent.
//
// Arguments (each may be absent):
//   node path        echoed in the result; every node is the NSS search
//   record types     "Users" and/or "Groups" (also with the prefix
//                    "dsRecTypeStandard:"); absent: both
//   attribute types  the attributes to return (names below, also with the
//                    prefix "dsAttrTypeStandard:"); absent: all of them
//   match kind       "nameIs", "nameStartsWith", "nameEndsWith",
//                    "nameContains"; absent, or without a text: every record
//   match text       compared with the record's name; "nameIs" exactly, the
//                    others ignoring case
//   maximum count    the most records returned; absent or less than 1 gives
//                    kDirectoryDefaultRecords, and at most
//                    kDirectoryMaxRecords are ever returned
//   optional args    accepted and not used
//
// The result dictionary:
//   "recordsArray"  array of records, users first, in the order NSS gives
//   "nbRecords"     number of records (unsigned integer)
//   "moreRecords"   true when the maximum count stopped the search
//   "nodePath"      the node path asked for, "/Search" when none
// Each record holds "recordType" ("Users" or "Groups") and the attributes
// asked for, of:
//   "RecordName"        the name (string)
//   "UniqueID"          users: the uid (integer)
//   "PrimaryGroupID"    the gid (integer)
//   "RealName"          users: the GECOS name (string)
//   "NFSHomeDirectory"  users: the home directory (string)
//   "UserShell"         users: the shell (string)
//   "GroupMembership"   users: names of the groups the user belongs to
//                       (primary first); groups: names of the members
//                       listed for the group (array of strings)
// Nothing is returned when an argument has the wrong type or names an
// unknown record type or match kind, and when a record is too large to read
// (keelhub/nss_lookup.h): a search is never answered short without a word.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/plist/value.h"

inline constexpr std::int64_t kDirectoryDefaultRecords = 100;
inline constexpr std::int64_t kDirectoryMaxRecords = 1000;

std::optional<plist::Value> DSGetValueMatchedListOfRecords(
    const plist::Value* node_path, const plist::Value* record_types, const plist::Value* attribute_types,
    const plist::Value* match_kind, const plist::Value* match_text, const plist::Value* max_records,
    const plist::Value* optional_arguments);
