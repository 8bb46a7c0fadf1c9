// ConfigFileDiffAnalysis: what a volume diff costs, judged against the
// volume's current (parsed) configuration. A remake makes the volume anew
// and loses its contents; an update grows it in place with the updater;
// anything else only needs the FSM restarted with the new file. The caller
// asks remake first, then update.
#include "common/ConfigFileDiffAnalysis.h"

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"

namespace {

// Names for the log lines. The helpers below print them too, so the log shows which question was
// being answered.
constexpr const char* kRemake = "TalmoCFGParser::diffRequiresFSRemake";
constexpr const char* kUpdate = "TalmoCFGParser::diffRequiresFSUpdate";

// A value that is not a number counts as absent, and so does a missing dictionary, so callers can
// chain this on dictMember without a test.
const plist::Value* numberMember(const plist::Dictionary* d, std::string_view key) {
  const plist::Value* v = d ? d->find(key) : nullptr;
  return v && v->is_number() ? v : nullptr;
}

const plist::Dictionary* dictMember(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v ? v->dict_if() : nullptr;
}

const plist::Array* arrayMember(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v ? v->array_if() : nullptr;
}

// Only used to flag a diff that repeats the current value.
bool sameNumber(const plist::Value* old, const plist::Value& now) {
  // No current value means "not the same", so a number that the file lacks counts as a change. Two
  // integers are compared exactly, as doubles cannot tell all integers above 2^53 apart; otherwise
  // 4096 equals 4096.0.
  if (!old || !old->is_number()) return false;
  if (old->is_integer() && now.is_integer()) return *old == now;
  return old->as_double() == now.as_double();
}

// The current record with the diff item's "_id_" in an array of records.
const plist::Dictionary* currentRecord(const plist::Array* records, const plist::Value* id) {
  // A null answer makes repeatsCurrent report a change, so an item without an id, or with one the
  // current configuration does not know, is judged on the strict side.
  if (!records || !id) return nullptr;
  for (const auto& item : *records) {
    const plist::Dictionary* record = item.dict_if();
    const plist::Value* its = record ? record->find(kDiffIDKey) : nullptr;
    if (its && *its == *id) return record;
  }
  return nullptr;
}

// A remake loses the volume's contents, so a diff key that repeats the
// current value (a console sending back what it read) is no change.
bool repeatsCurrent(const plist::Dictionary* current, std::string_view key, const plist::Value& now) {
  const plist::Value* old = current ? current->find(key) : nullptr;
  if (!old) return false;
  // If one side is a boolean only the truth is compared, so a current true and a 1 in the diff
  // match.
  if (old->is_bool() || now.is_bool()) return plist::truth_of(old) == plist::truth_of(&now);
  return sameNumber(old, now);
}

// The current value of a global key.
const plist::Value* currentGlobal(const plist::Dictionary& config, std::string_view key) {
  const plist::Dictionary* globals = dictMember(config, "Globals");
  return globals ? globals->find(key) : nullptr;
}

// Judges the LUNs of one existing pool. A deletion or a changed position needs a remake; a new LUN
// is passed over, as diffRequiresFSUpdate handles it. The deleted marker is tested first, so a
// node carrying both markers counts as deleted here.
bool nodesRequireRemake(const plist::Array& nodes, const plist::Array* currentNodes) {
  for (const auto& item : nodes) {
    const plist::Dictionary* node = item.dict_if();
    if (!node) continue;
    const plist::Value* id = node->find(kDiffIDKey);
    if (diff_marker_set(*node, kDiffObsoleteMarker)) {
      NLog("%s: Requires remake, LUN %@ is being deleted", kRemake, id);
      return true;
    }
    if (diff_marker_set(*node, kDiffNewMarker)) continue;
    const plist::Value* index = numberMember(node, "NodeRotationIndex");
    if (index && !repeatsCurrent(currentRecord(currentNodes, id), "NodeRotationIndex", *index)) {
      NLog("%s: Requires remake, LUN %@'s %@ is being changed (in other words, LUNs are being reordered)", kRemake, id,
           "NodeRotationIndex");
      return true;
    }
  }
  return false;
}

// An item marked new is not tested for the deleted marker.
void noteMarkers(const plist::Dictionary& item, bool& added, bool& deleted) {
  if (diff_marker_set(item, kDiffNewMarker)) added = true;
  else if (diff_marker_set(item, kDiffObsoleteMarker)) deleted = true;
}

}  // namespace

// Returns at the first reason found, so the log names just one. Changes to other settings, such as
// Affinity or Status, are not examined here.
bool TalmoCFGParser::diffRequiresFSRemake(const plist::Dictionary& diff) const {
  if (const plist::Value* blockSize = numberMember(dictMember(diff, "Globals"), "FsBlockSize")) {
    const plist::Value* old = currentGlobal(dictionary_, "FsBlockSize");
    // An unchanged block size is logged but does not end the test: the stripe groups may still
    // hold a reason.
    if (sameNumber(old, *blockSize)) {
      NError("%s: block size hasn't changed but it's in the diff?", kRemake);
    } else {
      NLog("%s: Requires remake, block size has changed from %@ to %@", kRemake, old, blockSize);
      return true;
    }
  }
  const plist::Array* groups = arrayMember(diff, "StripeGroups");
  if (!groups) return false;
  const plist::Array* currentGroups = arrayMember(dictionary_, "StripeGroups");
  bool newGroupSeen = false;
  for (const auto& item : *groups) {
    const plist::Dictionary* group = item.dict_if();
    if (!group) continue;
    const plist::Value* id = group->find(kDiffIDKey);
    if (diff_marker_set(*group, kDiffObsoleteMarker)) {
      NLog("%s: Requires remake, %@ is being deleted", kRemake, id);
      return true;
    }
    // A new group's own keys and nodes are not compared. The flag then catches the order: with the
    // groups A, new, B it is set at the second and B returns true, while A, B, new passes.
    if (diff_marker_set(*group, kDiffNewMarker)) {
      newGroupSeen = true;
      continue;
    }
    // New pools may only be appended.
    if (newGroupSeen) {
      NLog("%s: Requires remake, %@ comes after a new pool, so a new pool must have been inserted", kRemake, id);
      return true;
    }
    const plist::Dictionary* current = currentRecord(currentGroups, id);
    // Gives the diff's value only when it differs from the current one, so a console that sends
    // back a StripeBreadth of 16 for a group that already has 16 causes no remake.
    const auto changed = [&](std::string_view key) -> const plist::Value* {
      const plist::Value* v = numberMember(group, key);
      return v && !repeatsCurrent(current, key, *v) ? v : nullptr;
    };
    if (const plist::Value* breadth = changed("StripeBreadth")) {
      NLog("%s: Requires remake, stripe breadth has changed to %@", kRemake, breadth);
      return true;
    }
    if (changed("Journal")) {
      NLog("%s: Requires remake, journaling value has changed in stripe group %@", kRemake, id);
      return true;
    }
    if (changed("Metadata")) {
      NLog("%s: Requires remake, metadata has changed in stripe group %@", kRemake, id);
      return true;
    }
    const plist::Array* nodes = arrayMember(*group, "Nodes");
    if (nodes && nodesRequireRemake(*nodes, current ? arrayMember(*current, "Nodes") : nullptr)) return true;
  }
  return false;
}

bool TalmoCFGParser::diffRequiresFSUpdate(const plist::Dictionary& diff) const {
  if (const plist::Array* groups = arrayMember(diff, "StripeGroups")) {
    // The markers of the whole diff are gathered before anything is decided, because a deletion in
    // a later group rules out expansion by an earlier one.
    bool groupAdded = false, groupDeleted = false, nodeAdded = false, nodeDeleted = false;
    for (const auto& item : *groups) {
      const plist::Dictionary* group = item.dict_if();
      if (!group) continue;
      noteMarkers(*group, groupAdded, groupDeleted);
      const plist::Array* nodes = arrayMember(*group, "Nodes");
      if (!nodes) continue;
      for (const auto& node : *nodes)
        if (node.dict_if()) noteMarkers(*node.dict_if(), nodeAdded, nodeDeleted);
    }
    const bool deleted = groupDeleted || nodeDeleted;
    // A new pool that brings new LUNs can set both flags; testing the pool first makes the log
    // name capacity expansion.
    if (groupAdded && !deleted) {
      NLog("%s: Requires update for capacity expansion, a new storage pool has been added and none have been deleted",
           kUpdate);
      return true;
    }
    if (nodeAdded && !deleted) {
      NLog("%s: Requires update for bandwidth expansion, a new LUN has been added and no storage has been deleted",
           kUpdate);
      return true;
    }
  }
  // Unlike the block size in the remake test, a journal size asks for the update even when it
  // repeats the current value; the repeat is only logged.
  if (const plist::Value* journalSize = numberMember(dictMember(diff, "Globals"), "JournalSize")) {
    const plist::Value* old = currentGlobal(dictionary_, "JournalSize");
    NLog("%s: Requires update, journal size has changed from %@ to %@", kUpdate, old, journalSize);
    if (sameNumber(old, *journalSize)) NError("%s: journal size hasn't changed but it's in the diff?", kUpdate);
    return true;
  }
  return false;
}

bool TalmoCFGParser::diffRequiresFSRestart(const plist::Dictionary&) const { return false; }
