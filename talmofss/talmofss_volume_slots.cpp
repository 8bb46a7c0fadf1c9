// The volume queries' part in the SAN plug-in: the summary of this
// computer's volumes for "getState" "withDetails" ("VolumeInfo").
#include "common/talmo_brov_volumes.h"
#include "talmofss/talmofss_handlers.h"

namespace {

using plist::Value;

const talmofss::Registration<Value()> registered_get_volume_summary(&talmofss::Handlers::get_volume_summary, [] {
  std::optional<plist::Array> summary = get_volume_summary();
  return summary ? Value(std::move(*summary)) : Value();
});

}  // namespace
