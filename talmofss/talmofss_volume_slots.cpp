// The volume modules' part in the SAN plug-in: the summary of this
// computer's volumes for "getState" "withDetails" ("VolumeInfo"), and the
// fan-out that a failed growth's restore sends the previous configuration
// through.
#include "common/VolumeManager.h"
#include "common/talmo_brov_volumes.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"

namespace {

using plist::Value;

const talmofss::Registration<Value()> registered_get_volume_summary(&talmofss::Handlers::get_volume_summary, [] {
  std::optional<plist::Array> summary = get_volume_summary();
  return summary ? Value(std::move(*summary)) : Value();
});

// Installed while the bundle is loaded.
struct RestoreSender {
  RestoreSender() {
    VolumeManager::setPropertiesSender([](const plist::Array& computers) {
      Value reply;
      set_computers_properties(Value(computers), &reply);
    });
  }
  ~RestoreSender() { VolumeManager::setPropertiesSender(nullptr); }
  RestoreSender(const RestoreSender&) = delete;
  RestoreSender& operator=(const RestoreSender&) = delete;
};
const RestoreSender restore_sender;

}  // namespace
