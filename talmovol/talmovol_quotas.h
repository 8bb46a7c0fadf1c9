// The volume plug-in's quota commands ("getQuotas", "setQuotas"): the
// records of common/talmo_brov_quotas.h shaped into the reply
//   {"quotas": array of quota dictionaries (users, then groups), "status"}.
// A listing that fails gives an empty "quotas" array; "status" is 0, or
// kStatusNoNameService without a connection to the name service, or after
// "setQuotas" the result of applying the changes. The quotas shown are
// always read back from the volume after the change.
#pragma once

#include <string>

#include "talmovol/talmovol_handlers.h"

namespace talmovol {

Error get_quotas(const std::string& name, Value* reply);
Error set_quotas(const std::string& name, const Value& changes, Value* reply);

}  // namespace talmovol
