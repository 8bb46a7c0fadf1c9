// "getQuotas" and "setQuotas" of the volume plug-in.
#include "talmovol/talmovol_quotas.h"

#include <new>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_quotas.h"
#include "common/talmo_statuses.h"
#include "keelhub/libkeelhubcommon.h"

namespace talmovol {

using plist::Array;
using plist::Dictionary;

// Answers a quota request by listing a volume's quotas over a local connection, and applies
// changes by doing the update first and then running the same listing for the reply. Both commands
// report a missing connection as a status inside the reply, while running out of memory while a
// reply is built comes back as an error string.
Error get_quotas(const std::string& name, Value* reply) {
  try {
    std::optional<Array> quotas;
    int status = 0;
    {
      FsConnection connection = FsConnection::local();
      if (!connection) {
        status = kStatusNoNameService;
      } else {
        quotas = get_quotas_for_fsmvol_named(connection.get(), name);
      }
    }
    *reply = Value(Dictionary{{"quotas", Value(quotas.value_or(Array{}))}, {"status", status}});
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("CANNOT_MALLOC_ERR");
  }
}

Error set_quotas(const std::string& name, const Value& changes, Value* reply) {
  int result;
  {
    // The block ends this connection's life before get_quotas makes its own.
    FsConnection connection = FsConnection::local();
    result = connection ? set_quotas_for_fsmvol_named(connection.get(), name, changes) : kStatusNoNameService;
  }
  Value shown;
  // If reading back fails, its error is returned and the result of the change is not reported.
  if (Error e = get_quotas(name, &shown)) return e;
  try {
    *reply = add_key_value_to_dict(shown, Value(result), "status");
  } catch (const std::bad_alloc&) {
    return std::string("CANNOT_MALLOC_ERR");
  }
  return std::nullopt;
}

namespace {

const Registration<Error(const std::string&, Value*)> registered_get(&Handlers::get_quotas, get_quotas);
const Registration<Error(const std::string&, const Value&, Value*)> registered_set(&Handlers::set_quotas, set_quotas);

}  // namespace

}  // namespace talmovol
