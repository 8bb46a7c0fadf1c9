// Dictionary helpers of the host library: copies with a key set or removed,
// deep copies, and the merge of a change dictionary into a target, where
// arrays of identified items merge item by item ("_id_"), items marked
// "_newid_" are added and items marked "_obsoleteid_" removed.
#include <string>

#include "keelhub/libkeelhubcommon.h"

namespace {

constexpr const char* kId = "_id_";
constexpr const char* kNew = "_newid_";
constexpr const char* kObsolete = "_obsoleteid_";

bool marker_set(const plist::Value& item, const char* marker) { return plist::truth_of(item.get(marker)); }

const std::string* item_id(const plist::Value& item) {
  const plist::Value* id = item.get(kId);
  return id ? id->string_if() : nullptr;
}

// An array whose every element is a dictionary with a string "_id_".
bool is_identified_array(const plist::Array& a) {
  if (a.empty()) return false;
  for (const auto& v : a) {
    if (!item_id(v)) return false;
  }
  return true;
}

// The markers steer the merge; they are not part of the merged data.
plist::Value without_markers(plist::Value v) {
  if (auto* d = v.dict_if()) {
    d->erase(kNew);
    d->erase(kObsolete);
    for (auto& [k, child] : *d) child = without_markers(std::move(child));
  } else if (auto* a = v.array_if()) {
    for (auto& child : *a) child = without_markers(std::move(child));
  }
  return v;
}

void merge_value(plist::Value& target, const plist::Value& change);

void merge_identified_arrays(plist::Array& target, const plist::Array& changes) {
  for (const auto& change : changes) {
    const std::string& id = *item_id(change);
    auto it = target.begin();
    for (; it != target.end(); ++it) {
      const std::string* tid = item_id(*it);
      if (tid && *tid == id) break;
    }
    // A deletion wins over a creation, as in the change analysis.
    if (marker_set(change, kObsolete)) {
      if (it != target.end()) target.erase(it);
    } else if (it == target.end()) {
      target.push_back(without_markers(change));
    } else if (marker_set(change, kNew)) {
      *it = without_markers(change);
    } else {
      merge_value(*it, change);
    }
  }
}

void merge_value(plist::Value& target, const plist::Value& change) {
  plist::Dictionary* td = target.dict_if();
  const plist::Dictionary* cd = change.dict_if();
  if (td && cd) {
    for (const auto& [key, value] : *cd) {
      if (key == kNew || key == kObsolete) continue;
      // The identifier names the item; a diff may spell it differently
      // ("Volume_x" or "x") without renaming anything.
      if (key == kId && td->contains(kId)) continue;
      plist::Value* existing = td->find(key);
      if (!existing) {
        td->set(key, without_markers(value));
        continue;
      }
      plist::Array* ta = existing->array_if();
      const plist::Array* ca = value.array_if();
      if (ta && ca && is_identified_array(*ca) && (ta->empty() || is_identified_array(*ta))) {
        merge_identified_arrays(*ta, *ca);
      } else if (existing->is_dictionary() && value.is_dictionary()) {
        merge_value(*existing, value);
      } else {
        *existing = without_markers(value);
      }
    }
    return;
  }
  target = without_markers(change);
}

}  // namespace

plist::Value add_key_value_to_dict(const plist::Value& dict, plist::Value value, const std::string& key) {
  plist::Value copy = dict.is_dictionary() ? dict : plist::Value(plist::Dictionary{});
  copy.dict_if()->set(key, std::move(value));
  return copy;
}

plist::Value remove_key_from_dict(const plist::Value& dict, const std::string& key) {
  plist::Value copy = dict.is_dictionary() ? dict : plist::Value(plist::Dictionary{});
  copy.dict_if()->erase(key);
  return copy;
}

plist::Value deepMutableCopy(const plist::Value& value) {
  // Values own their contents: a copy is already deep and changeable.
  return value;
}

void updateWithDictionary(plist::Value& target, const plist::Value& changes) {
  if (!changes.is_dictionary()) return;
  if (!target.is_dictionary()) target = plist::Dictionary{};
  merge_value(target, changes);
}
