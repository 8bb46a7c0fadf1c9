// ConfigFileDiffAnalysis: what a volume diff costs, judged against the
// volume's current (parsed) configuration. A remake makes the volume anew
// and loses its contents; an update grows it in place with the updater;
// anything else only needs the FSM restarted with the new file. The caller
// asks remake first, then update.
#include "common/ConfigFileDiffAnalysis.h"

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"

namespace {

constexpr const char* kRemake = "TalmoCFGParser::diffRequiresFSRemake";
constexpr const char* kUpdate = "TalmoCFGParser::diffRequiresFSUpdate";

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
  if (!old || !old->is_number()) return false;
  if (old->is_integer() && now.is_integer()) return *old == now;
  return old->as_double() == now.as_double();
}

// The current value of a global key.
const plist::Value* currentGlobal(const plist::Dictionary& config, std::string_view key) {
  const plist::Dictionary* globals = dictMember(config, "Globals");
  return globals ? globals->find(key) : nullptr;
}

bool nodesRequireRemake(const plist::Array& nodes) {
  for (const auto& item : nodes) {
    const plist::Dictionary* node = item.dict_if();
    if (!node) continue;
    const plist::Value* id = node->find(kDiffIDKey);
    if (diff_marker_set(*node, kDiffObsoleteMarker)) {
      NLog("%s: Requires remake, LUN %@ is being deleted", kRemake, id);
      return true;
    }
    if (diff_marker_set(*node, kDiffNewMarker)) continue;
    if (numberMember(node, "NodeRotationIndex")) {
      NLog("%s: Requires remake, LUN %@'s %@ is being changed (in other words, LUNs are being reordered)", kRemake, id,
           "NodeRotationIndex");
      return true;
    }
  }
  return false;
}

// An item marked new is not tested for the deleted marker.
void noteMarkers(const plist::Dictionary& item, bool& added, bool& deleted) {
  if (diff_marker_set(item, kDiffNewMarker))
    added = true;
  else if (diff_marker_set(item, kDiffObsoleteMarker))
    deleted = true;
}

}  // namespace

bool TalmoCFGParser::diffRequiresFSRemake(const plist::Dictionary& diff) const {
  if (const plist::Value* blockSize = numberMember(dictMember(diff, "Globals"), "FsBlockSize")) {
    const plist::Value* old = currentGlobal(dictionary_, "FsBlockSize");
    if (sameNumber(old, *blockSize)) NError("%s: block size hasn't changed but it's in the diff?", kRemake);
    NLog("%s: Requires remake, block size has changed from %@ to %@", kRemake, old, blockSize);
    return true;
  }
  const plist::Array* groups = arrayMember(diff, "StripeGroups");
  if (!groups) return false;
  bool newGroupSeen = false;
  for (const auto& item : *groups) {
    const plist::Dictionary* group = item.dict_if();
    if (!group) continue;
    const plist::Value* id = group->find(kDiffIDKey);
    if (diff_marker_set(*group, kDiffObsoleteMarker)) {
      NLog("%s: Requires remake, %@ is being deleted", kRemake, id);
      return true;
    }
    if (diff_marker_set(*group, kDiffNewMarker)) {
      newGroupSeen = true;
      continue;
    }
    // New pools may only be appended.
    if (newGroupSeen) {
      NLog("%s: Requires remake, %@ comes after a new pool, so a new pool must have been inserted", kRemake, id);
      return true;
    }
    if (const plist::Value* breadth = numberMember(group, "StripeBreadth")) {
      NLog("%s: Requires remake, stripe breadth has changed to %@", kRemake, breadth);
      return true;
    }
    if (numberMember(group, "Journal")) {
      NLog("%s: Requires remake, journaling value has changed in stripe group %@", kRemake, id);
      return true;
    }
    if (numberMember(group, "Metadata")) {
      NLog("%s: Requires remake, metadata has changed in stripe group %@", kRemake, id);
      return true;
    }
    const plist::Array* nodes = arrayMember(*group, "Nodes");
    if (nodes && nodesRequireRemake(*nodes)) return true;
  }
  return false;
}

bool TalmoCFGParser::diffRequiresFSUpdate(const plist::Dictionary& diff) const {
  if (const plist::Array* groups = arrayMember(diff, "StripeGroups")) {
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
  if (const plist::Value* journalSize = numberMember(dictMember(diff, "Globals"), "JournalSize")) {
    const plist::Value* old = currentGlobal(dictionary_, "JournalSize");
    NLog("%s: Requires update, journal size has changed from %@ to %@", kUpdate, old, journalSize);
    if (sameNumber(old, *journalSize)) NError("%s: journal size hasn't changed but it's in the diff?", kUpdate);
    return true;
  }
  return false;
}

bool TalmoCFGParser::diffRequiresFSRestart(const plist::Dictionary&) const { return false; }
