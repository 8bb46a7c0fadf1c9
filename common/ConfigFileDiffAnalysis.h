// Volume diffs: what the console sends when it changes a volume. A diff is
// shaped like the volume configuration dictionary (TalmoCFGParser.h) but
// holds only what changed; every item that is a dictionary carries its
// "_id_", and an item may be marked new or to be deleted. The analysis of a
// diff (remake, update, restart) is TalmoCFGParser's; the markers are read
// here for it and for the merge of diffs into configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

inline constexpr std::string_view kDiffIDKey = "_id_";
inline constexpr std::string_view kDiffNewMarker = "_newid_";
inline constexpr std::string_view kDiffObsoleteMarker = "_obsoleteid_";

// A marker is set when its value is the string "YES" (case counts) or a
// number with a true value; anything else, or no value, is not set.
inline bool diff_marker_set(const plist::Dictionary& item, std::string_view marker) {
  return plist::truth_of(item.find(marker));
}

// Whether two values are the same setting: numbers by value (a boolean as
// 0 or 1, signed or unsigned), dictionaries key by key, arrays item by item.
bool diff_values_equal(const plist::Value& a, const plist::Value& b);

// The diff without what repeats the current configuration: a key whose
// value equals the current one, and an item (matched by "_id_", not marked)
// whose keys all do, are no change. "_id_" and the markers are kept, and
// so is everything the current configuration does not hold. A console that
// sends back what it read therefore changes nothing.
plist::Dictionary diff_without_current_values(const plist::Dictionary& current, const plist::Dictionary& diff);
