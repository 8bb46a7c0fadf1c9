// ConfigFileDiffAnalysis: what a volume diff costs, judged against the
// volume's current (parsed) configuration. A remake makes the volume anew
// and loses its contents; an update grows it in place with the updater;
// anything else only needs the FSM restarted with the new file. The caller
// asks remake first, then update.
#include "common/ConfigFileDiffAnalysis.h"

#include <algorithm>

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"

namespace {

// These name the two public methods in the log. The checks below use them too, when they log an
// unchanged size themselves.
constexpr const char* kRemake = "TalmoCFGParser::diffRequiresFSRemake";
constexpr const char* kUpdate = "TalmoCFGParser::diffRequiresFSUpdate";

// A missing dictionary, a missing key and a value that is no number all give null, so the callers
// treat a badly typed value as if the diff did not mention the key.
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
  // Integers are compared exactly, and as doubles only when one side is not an integer: a double
  // cannot tell 9007199254740992 from 9007199254740993. Without a current number nothing is the
  // same, so a first setting counts as a change.
  if (!old || !old->is_number()) return false;
  if (old->is_integer() && now.is_integer()) return *old == now;
  return old->as_double() == now.as_double();
}

// The current record with the diff item's "_id_" in an array of records.
const plist::Dictionary* currentRecord(const plist::Array* records, const plist::Value* id) {
  // The first match wins. A null result makes repeatsCurrent answer false, so each number checked
  // in an item with an unknown "_id_" counts as changed.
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
  // One boolean is enough to compare by truth, so a current true and a diff's 1 are the same
  // setting.
  if (old->is_bool() || now.is_bool()) return plist::truth_of(old) == plist::truth_of(&now);
  return sameNumber(old, now);
}

// The current value of a global key.
const plist::Value* currentGlobal(const plist::Dictionary& config, std::string_view key) {
  const plist::Dictionary* globals = dictMember(config, "Globals");
  return globals ? globals->find(key) : nullptr;
}

template <typename... Args>
std::string reasonText(const char* fmt, const Args&... args) {
  // Wrapping the arguments as the log does lets reasons use the same %@ formats as NLog.
  return talmo::logging::format(fmt, {talmo::logging::Arg(args)...});
}

// Gives the first reason found, or none. Without current nodes, any rotation index on an unmarked
// LUN counts as a change.
std::optional<std::string> nodesRemakeReason(const plist::Array& nodes, const plist::Array* currentNodes) {
  for (const auto& item : nodes) {
    const plist::Dictionary* node = item.dict_if();
    if (!node) continue;
    const plist::Value* id = node->find(kDiffIDKey);
    if (diff_marker_set(*node, kDiffObsoleteMarker)) {
      return reasonText("Requires remake, LUN %@ is being deleted", id);
    }
    // A new LUN has no current index to compare with. It is left to updateReason, which may count
    // it as bandwidth expansion.
    if (diff_marker_set(*node, kDiffNewMarker)) continue;
    const plist::Value* index = numberMember(node, "NodeRotationIndex");
    // With a current index of 0, a diff that says 0 passes and one that says 1 asks for a remake.
    if (index && !repeatsCurrent(currentRecord(currentNodes, id), "NodeRotationIndex", *index)) {
      return reasonText("Requires remake, LUN %@'s %@ is being changed (in other words, LUNs are being reordered)", id,
                        "NodeRotationIndex");
    }
  }
  return std::nullopt;
}

// An item marked new is not tested for the deleted marker.
void noteMarkers(const plist::Dictionary& item, bool& added, bool& deleted) {
  if (diff_marker_set(item, kDiffNewMarker)) added = true;
  else if (diff_marker_set(item, kDiffObsoleteMarker)) deleted = true;
}

}  // namespace

bool TalmoCFGParser::diffRequiresFSRemake(const plist::Dictionary& diff) const {
  const std::optional<std::string> reason = remakeReason(diff);
  if (reason) NLog("%s: %s", kRemake, *reason);
  return reason.has_value();
}

// This does not look for remake causes: a diff with a new block size and an added pool is true
// here and in diffRequiresFSRemake, which is why the remake question has to come first.
bool TalmoCFGParser::diffRequiresFSUpdate(const plist::Dictionary& diff) const {
  const std::optional<std::string> reason = updateReason(diff);
  if (reason) NLog("%s: %s", kUpdate, *reason);
  return reason.has_value();
}

// Checks the block size, then the stripe groups in the order of the diff, and stops at the first
// reason, so the log names one cause even when several apply.
std::optional<std::string> TalmoCFGParser::remakeReason(const plist::Dictionary& diff) const {
  if (const plist::Value* blockSize = numberMember(dictMember(diff, "Globals"), "FsBlockSize")) {
    const plist::Value* old = currentGlobal(dictionary_, "FsBlockSize");
    // A repeated block size is only logged, and the stripe groups are still checked. A block size
    // the current configuration lacks is not the same and leads to a remake.
    if (sameNumber(old, *blockSize)) {
      NError("%s: block size hasn't changed but it's in the diff?", kRemake);
    } else {
      return reasonText("Requires remake, block size has changed from %@ to %@", old, blockSize);
    }
  }
  const plist::Array* groups = arrayMember(diff, "StripeGroups");
  if (!groups) return std::nullopt;
  const plist::Array* currentGroups = arrayMember(dictionary_, "StripeGroups");
  bool newGroupSeen = false;
  for (const auto& item : *groups) {
    const plist::Dictionary* group = item.dict_if();
    if (!group) continue;
    const plist::Value* id = group->find(kDiffIDKey);
    // Tested before the new marker, so a group that carries both is taken as a deletion.
    if (diff_marker_set(*group, kDiffObsoleteMarker)) {
      return reasonText("Requires remake, %@ is being deleted", id);
    }
    if (diff_marker_set(*group, kDiffNewMarker)) {
      // The values and nodes of a new pool are not compared, as there is nothing current to hold
      // them against.
      newGroupSeen = true;
      continue;
    }
    // New pools may only be appended.
    if (newGroupSeen) {
      // Judged by the order of the diff's items: A, B, new C passes, while A, new C, B stops at B.
      return reasonText("Requires remake, %@ comes after a new pool, so a new pool must have been inserted", id);
    }
    const plist::Dictionary* current = currentRecord(currentGroups, id);
    // Gives the diff's value only when it is a number that differs from the current one: with a
    // breadth of 16 now, 16 gives null and 32 gives the value.
    const auto changed = [&](std::string_view key) -> const plist::Value* {
      const plist::Value* v = numberMember(group, key);
      return v && !repeatsCurrent(current, key, *v) ? v : nullptr;
    };
    if (const plist::Value* breadth = changed("StripeBreadth")) {
      return reasonText("Requires remake, stripe breadth has changed to %@", breadth);
    }
    if (changed("Journal")) {
      return reasonText("Requires remake, journaling value has changed in stripe group %@", id);
    }
    if (changed("Metadata")) {
      return reasonText("Requires remake, metadata has changed in stripe group %@", id);
    }
    const plist::Array* nodes = arrayMember(*group, "Nodes");
    if (nodes) {
      // LUNs are looked up within the same current group only, so a rotation index for a LUN that
      // this group does not hold now counts as changed.
      if (std::optional<std::string> reason =
              nodesRemakeReason(*nodes, current ? arrayMember(*current, "Nodes") : nullptr))
        return reason;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TalmoCFGParser::updateReason(const plist::Dictionary& diff) const {
  if (const plist::Array* groups = arrayMember(diff, "StripeGroups")) {
    // The flags cover the whole diff and are judged after the loop, because a deletion in a later
    // group also rules out expansion.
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
    // A pool added in one place and a LUN deleted in another give no expansion reason; the journal
    // size below can still ask for an update.
    const bool deleted = groupDeleted || nodeDeleted;
    if (groupAdded && !deleted) {
      return std::string(
          "Requires update for capacity expansion, a new storage pool has been added and none have been deleted");
    }
    if (nodeAdded && !deleted) {
      return std::string(
          "Requires update for bandwidth expansion, a new LUN has been added and no storage has been deleted");
    }
  }
  if (const plist::Value* journalSize = numberMember(dictMember(diff, "Globals"), "JournalSize")) {
    const plist::Value* old = currentGlobal(dictionary_, "JournalSize");
    // Equality is only logged here: unlike the block size, a number for the journal size in the
    // diff leads to an update either way.
    if (sameNumber(old, *journalSize)) NError("%s: journal size hasn't changed but it's in the diff?", kUpdate);
    return reasonText("Requires update, journal size has changed from %@ to %@", old, journalSize);
  }
  return std::nullopt;
}

bool TalmoCFGParser::diffRequiresFSRestart(const plist::Dictionary&) const { return false; }

namespace {

bool is_identified_array(const plist::Array& items) {
  // The test for empty is needed because all_of is true for no items. An empty list in a diff is
  // therefore compared whole, and replaces a list that has items.
  return !items.empty() && std::all_of(items.begin(), items.end(), [](const plist::Value& item) {
    return item.is_dictionary() && item.get_string(kDiffIDKey) != nullptr;
  });
}

// Declared ahead because changed_items and changed_part call each other, one level of nesting at a
// time.
std::optional<plist::Value> changed_part(const plist::Value& current, const plist::Value& change);

// The changed items of an identified array; none when nothing changed.
std::optional<plist::Value> changed_items(const plist::Array& current, const plist::Array& changes) {
  plist::Array out;
  for (const plist::Value& change : changes) {
    // The pointer cannot be null: changed_part comes here only after is_identified_array has
    // accepted the changes.
    const plist::Dictionary& item = *change.dict_if();
    const plist::Dictionary* now = currentRecord(&current, item.find(kDiffIDKey));
    // Unknown and marked items are kept whole, even where their keys repeat current values.
    if (!now || diff_marker_set(item, kDiffNewMarker) || diff_marker_set(item, kDiffObsoleteMarker)) {
      out.push_back(change);
    } else if (std::optional<plist::Value> part = changed_part(plist::Value(*now), change)) {
      out.push_back(std::move(*part));
    }
  }
  // No value, rather than an empty array, tells changed_part to leave the key out.
  if (out.empty()) return std::nullopt;
  return plist::Value(std::move(out));
}

// What of change differs from current; none when nothing does.
std::optional<plist::Value> changed_part(const plist::Value& current, const plist::Value& change) {
  const plist::Dictionary* now = current.dict_if();
  const plist::Dictionary* given = change.dict_if();
  // Anything but a pair of dictionaries is kept whole or dropped whole.
  if (!now || !given) {
    if (diff_values_equal(current, change)) return std::nullopt;
    return change;
  }
  plist::Dictionary out;
  bool changed = false;
  // Only the diff's keys are visited, so a current key that the diff leaves out is not reported as
  // removed.
  for (const auto& [key, value] : *given) {
    if (key == kDiffIDKey || key == kDiffNewMarker || key == kDiffObsoleteMarker) {
      // Copied without setting changed: an item left with only its "_id_" is dropped, as when
      // Status is true now and the diff says 1.
      out.set(key, value);
      continue;
    }
    const plist::Value* old = now->find(key);
    if (!old) {
      out.set(key, value);
      changed = true;
      continue;
    }
    std::optional<plist::Value> part;
    const plist::Array* oldItems = old->array_if();
    const plist::Array* newItems = value.array_if();
    // Items with an "_id_" are matched by it, whatever their order. Other arrays go to
    // changed_part and are compared place by place.
    if (oldItems && newItems && is_identified_array(*newItems) &&
        (oldItems->empty() || is_identified_array(*oldItems))) {
      part = changed_items(*oldItems, *newItems);
    } else {
      part = changed_part(*old, value);
    }
    if (part) {
      out.set(key, std::move(*part));
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return plist::Value(std::move(out));
}

}  // namespace

bool diff_values_equal(const plist::Value& a, const plist::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_bool() || b.is_bool()) return a.truth() == b.truth();
    if (a.is_integer() && b.is_integer()) return a == b;
    return a.as_double() == b.as_double();
  }
  if (const plist::Dictionary* da = a.dict_if()) {
    const plist::Dictionary* db = b.dict_if();
    // With equal sizes, finding each key of a in b is enough to show that b has no others.
    if (!db || da->size() != db->size()) return false;
    for (const auto& [key, value] : *da) {
      const plist::Value* other = db->find(key);
      if (!other || !diff_values_equal(value, *other)) return false;
    }
    return true;
  }
  if (const plist::Array* aa = a.array_if()) {
    const plist::Array* ab = b.array_if();
    if (!ab || aa->size() != ab->size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!diff_values_equal((*aa)[i], (*ab)[i])) return false;
    }
    return true;
  }
  return a == b;
}

plist::Dictionary diff_without_current_values(const plist::Dictionary& current, const plist::Dictionary& diff) {
  std::optional<plist::Value> part = changed_part(plist::Value(current), plist::Value(diff));
  if (part && part->is_dictionary()) return *part->dict_if();
  // Nothing differs, so only the identity and the markers present remain. Such a result holds
  // neither "Globals" nor "StripeGroups" and gives no reason for a remake or an update.
  plist::Dictionary bare;
  for (std::string_view key : {kDiffIDKey, kDiffNewMarker, kDiffObsoleteMarker}) {
    if (const plist::Value* v = diff.find(key)) bare.set(std::string(key), *v);
  }
  return bare;
}
