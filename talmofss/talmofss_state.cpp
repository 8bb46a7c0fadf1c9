// The SAN plug-in's "getState": whether the file system service runs, and
// with details the state sources of talmofss_handlers.h, each empty when
// its module is not there.
#include "talmofss/talmofss_state.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/talmo_fss_service.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

using plist::Array;
using plist::Dictionary;

namespace {

constexpr const char* kSanInfo = "/Library/Filesystems/Vorn/config/saninfo.plist";

// The dictionary of a reply-only handler, or an empty one.
Value dictionary_from(const std::function<Error(Value*)>& source) {
  // A source whose module set no handler is an empty std::function; calling it would throw, so
  // this test comes first.
  if (!source) return Dictionary{};
  Value reply;
  // A returned error and an answer that is no dictionary both end as an empty dictionary, so the
  // reply's value has one type whatever happened.
  if (source(&reply) || !reply.is_dictionary()) return Dictionary{};
  return reply;
}

Value array_or_empty(Value v) { return v.is_array() ? std::move(v) : Value(Array{}); }

// The handler may answer an array of address arrays or a dictionary whose values are address
// arrays; both are flattened into one list. Duplicates stay: {"a": [x], "b": [x, y]} gives x, x,
// y.
Value discovered_addresses(const Handlers& h) {
  Array all;
  if (!h.get_list_of_computers) return all;
  Value lists;
  h.get_list_of_computers(false, false, &lists);
  auto append = [&all](const Value& addresses) {
    if (const Array* a = addresses.array_if()) all.insert(all.end(), a->begin(), a->end());
  };
  if (const Array* a = lists.array_if()) {
    for (const Value& v : *a) append(v);
  } else if (const Dictionary* d = lists.dict_if()) {
    for (const auto& [key, v] : *d) append(v);
  }
  return all;
}

Value host_addresses() {
  Array out;
  for (const std::string& ip : get_host_ips()) out.emplace_back(ip);
  return out;
}

// Falls back to an empty string when the file cannot be read or its "name" is not a string, so
// "computerName" is a string in any case.
Value san_name() {
  std::optional<Value> info = plist::read_file(platform::system_path(kSanInfo));
  const Value* name = info ? info->get("name") : nullptr;
  return name && name->is_string() ? *name : Value("");
}

}  // namespace

// Only the beginning is compared, so a longer variant such as "withDetailsFoo" counts too. A null
// or non-string variant asks for no details.
bool wants_details(const Value* variant) {
  const std::string* text = variant ? variant->string_if() : nullptr;
  return text != nullptr && text->starts_with("withDetails");
}

Error get_service_state(Value* reply, const Value* variant) {
  const char* state = is_fss_enabled() ? "RUNNING" : "STOPPED";
  // The short answer returns before any handler is looked up or called.
  if (!wants_details(variant)) {
    *reply = Dictionary{{"state", state}};
    return std::nullopt;
  }
  const Handlers& h = handlers();
  Value owners;
  Value visible_luns;
  // One call yields two values: the owners as its result and the disk count through visible_luns.
  // It must run before the dictionary below is built. Without the handler both stay null and
  // become an empty array and 0.
  if (h.get_owner_controllers) owners = h.get_owner_controllers(&visible_luns);
  *reply = Dictionary{
      {"state", state},
      {"logPaths", dictionary_from(h.get_log_paths)},
      {"historyKeys", dictionary_from(h.get_history_keys)},
      {"volumeNamesArray", array_or_empty(h.get_list_of_volumes ? h.get_list_of_volumes() : Value())},
      {"discoveredIPAddressesArray", discovered_addresses(h)},
      {"hostIPAddressesArray", host_addresses()},
      {"VolumeInfo", array_or_empty(h.get_volume_summary ? h.get_volume_summary() : Value())},
      {"computerName", san_name()},
      {"ownersIPAddressesArray", array_or_empty(std::move(owners))},
      {"nbVisibleDisks", visible_luns.is_number() ? std::move(visible_luns) : Value(0)},
      {"readWriteSettingsVersion", 1},
  };
  return std::nullopt;
}

}  // namespace talmofss
