// What discovery does with each advertisement of "_vornsystem._tcp": an
// added service starts a worker that reads the peer's properties with the
// unprivileged session its registration name carries and records the
// computer in the registry (common/talmo_common.h); a withdrawn service is
// counted out of the registry five seconds later, so that a re-registration
// (withdrawn and published again at once) never removes the computer.
//
// The browser calls the delegate on the main run loop; the reads and
// registry changes run on one detached thread per service.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "keelhub/Parley.h"
#include "platform/plist/value.h"

namespace platform {
class RunLoop;
}

namespace talmofss {

// The peer properties discovery keeps in a registry record.
inline constexpr const char* kKeptPeerKeys[] = {
    "role",         "computerName", "clientFileSystemVersion", "serverFileSystemVersion", "fsnameserversContents",
    "fsmpmRunning", "visibleDisks", "sanInfoDictionary",       "failoverPriority",        "hostInterface",
    "hostIPs",
};

inline constexpr std::chrono::seconds kRemovalDelay{5};

// "IPv4Address", else "ServiceName", else "".
std::string serviceDescription(const plist::Value& service);

// Whether a registration name has the form "<S|C|N>:<version>:<session>:<LUN count>:...".
bool registration_name_parses(const std::string& name);

// Whether a peer contacted at one address also answers at another:
// (claimed, contacted) -> the same pinned certificate answers at claimed.
using SameComputerCheck = std::function<bool(const std::string& claimed, const std::string& contacted)>;
// is_same_pinned_computer on the peer port.
SameComputerCheck pinned_same_computer();

// The record threadedAddService stores for a peer reply with properties
// that was obtained at contacted_address: the service's keys, the
// addresses (the contacted one, and of those the peer claims only the ones
// same_computer proves), the SAN address preferred when proven, the kept
// properties.
plist::Value discovered_record(const plist::Value& service, const plist::Value& properties,
                               const std::string& contacted_address, const SameComputerCheck& same_computer);

// Reads a peer's properties with an unprivileged session ID over the host
// library's peer session: the peer's reply ({"properties": ...}), or none.
std::optional<plist::Value> read_peer_properties_unprivileged(const std::string& address,
                                                              const std::string& session_id);

class ParleyBrowserDelegate : public ParleyBrowserDelegateInterface {
 public:
  struct Environment {
    // (address, unprivileged session ID) -> the peer's reply; default:
    // the "getRemoteProperties" handler when the plug-in has one, else
    // read_peer_properties_unprivileged.
    std::function<std::optional<plist::Value>(const std::string&, const std::string&)> read_properties;
    // Proves a claimed address of a peer; default: is_same_pinned_computer
    // on the peer port.
    SameComputerCheck same_computer;
    // Runs a worker body; default: a new detached thread.
    std::function<void(std::function<void()>)> start_thread;
    // Where removals wait (null: the main run loop).
    platform::RunLoop* loop = nullptr;
  };

  // Empties the registry.
  static void initialize();

  ParleyBrowserDelegate();
  explicit ParleyBrowserDelegate(Environment environment);
  // Cancels the removals still waiting.
  ~ParleyBrowserDelegate() override;
  ParleyBrowserDelegate(const ParleyBrowserDelegate&) = delete;
  ParleyBrowserDelegate& operator=(const ParleyBrowserDelegate&) = delete;

  // ParleyBrowserDelegateInterface
  void parleyBrowserAddedService(ParleyBrowser& browser, const plist::Value& service) override;
  void parleyBrowserRemovedService(ParleyBrowser& browser, const plist::Value& service) override;

  void addService(const plist::Value& service);
  void threadedAddService(const plist::Value& service);
  // Schedules delayedRemovedService kRemovalDelay from now.
  void removedService(const plist::Value& service);
  void delayedRemovedService(const plist::Value& service);
  void threadedDelayedRemoveService(const plist::Value& service);

 private:
  Environment env_;
  std::mutex mutex_;
  std::set<std::string> pending_;  // run-loop keys of waiting removals
  unsigned long long next_ = 0;
};

}  // namespace talmofss
