// The computer registry's part in the SAN plug-in: this computer's role (the
// sleep policy, "getState"), its volumes and the discovered computers
// ("getState" "withDetails").
#include "common/talmo_common.h"
#include "talmofss/talmofss_handlers.h"

namespace {

using plist::Array;
using plist::Value;

// Fits the computer registry's functions to the plug-in's handler slots. Lists of strings become
// property-list values, and each static registration ties one slot to its function, directly where
// the signature already matches.
Value strings_value(const std::vector<std::string>& strings) {
  Array out;
  for (const std::string& s : strings) out.emplace_back(s);
  return out;
}

Value list_of_computers(bool only_with_disks, bool only_sharing_luns, Value* address_lists) {
  // Address lists are requested only when the caller gave somewhere to put them. They are stored
  // as an array of arrays, one inner array for each list received, apart from the returned
  // computers.
  std::vector<std::vector<std::string>> lists;
  const std::vector<std::string> computers =
      get_list_of_computers(only_with_disks, only_sharing_luns, address_lists ? &lists : nullptr);
  if (address_lists) {
    Array out;
    for (const auto& addresses : lists) out.push_back(strings_value(addresses));
    *address_lists = Value(std::move(out));
  }
  return strings_value(computers);
}

const talmofss::Registration<std::string()> registered_get_role(&talmofss::Handlers::get_role, get_role);
const talmofss::Registration<Value()> registered_get_list_of_volumes(&talmofss::Handlers::get_list_of_volumes,
                                                                     [] { return Value(get_list_of_volumes()); });
const talmofss::Registration<Value(bool, bool, Value*)> registered_get_list_of_computers(
    &talmofss::Handlers::get_list_of_computers, list_of_computers);

}  // namespace
