// This computer's DNS-SD advertisement: the "_vornsystem._tcp" service under
// its registration name, the "_vornclient._tcp" service under the
// computer's default name and, on controllers, "_vornserver._tcp", all on
// port 687 in "local.".
//
// Requests for a registration come from any thread (start-up, a changed
// role or network, LUNs that come or go) and are coalesced on the main run
// loop: a burst ends in one registration one second after its last request.
// Each registration withdraws every service and publishes them again, so the
// LUN count and the session in the registration name are current. parleyLock
// serialises registration, publishing and the refresh of the advertised
// session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keelhub/Parley.h"

namespace talmofss {

inline constexpr const char* kVornParleyUniqueID = "VornParley";
inline constexpr int kAdministrationPort = 687;

class VornParleyPublisher : public ParleyPublisher {
 public:
  static std::shared_ptr<VornParleyPublisher> publisherWithServiceName(const std::optional<std::string>& name,
                                                                       const std::string& type,
                                                                       const std::string& domain, int port,
                                                                       int interface_index);

  // _vornPublish.
  bool publish();

  // From any thread: schedules registerWithParleyMainThread on the main loop.
  static void registerWithParley();
  // Main thread: (re)starts the one-second coalescing delay.
  static void registerWithParleyMainThread();
  // Withdraws and publishes the three services (main thread). When the
  // count needs the labeling tool, the tool runs on a thread of its own and
  // the registration follows on the main run loop, unless a later request
  // came meanwhile; the caller never waits for the tool.
  static void _registerWithParleyNow();
  // Touches the host's session file of each advertised session ID.
  static void refreshVornSessionIDs();

  // The LUN count of the registration name when the Fibre Channel monitor
  // sees LUNs; none otherwise, when the labeling tool's list counts.
  static std::optional<std::int64_t> visibleLUNCountWithoutTool();
  // Replaces the count's sources (tests); null restores them.
  static void setLUNCounterForTesting(std::function<std::int64_t()> counter);
  // Replaces the labeling tool's count alone (tests).
  static void setToolLUNCounterForTesting(std::function<std::int64_t()> counter);

 private:
  using ParleyPublisher::ParleyPublisher;
};

// Publishes one service with the plug-in's log lines; false when refused.
bool _vornPublish(ParleyPublisher& publisher);

// The run-loop key of the pending coalesced registration.
inline constexpr const char* kRegisterWithParleyKey = "VornParleyPublisher._registerWithParleyNow";

}  // namespace talmofss
