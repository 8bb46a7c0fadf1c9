// The coalesced registration of this computer's three DNS-SD services and
// the refresh of the session its registration name advertises.
#include "talmofss/VornParleyPublisher.h"

#include <net/if.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/talmo_brov_disks.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "talmofss/SCSITargetDeviceManager.h"
#include "talmofss/keelhub_talmofssdispatcher.h"
#include "talmofss/talmofss_unicast.h"

namespace talmofss {
namespace {

// Counted from the latest request: calls at 0 ms and 700 ms lead to a single registration at about
// 1700 ms.
constexpr std::chrono::milliseconds kCoalescingDelay{1000};

std::string service_type(const char* kind) { return talmo::logging::format("_%@._tcp", {kind}); }

// The mutex and the counter are function-local statics, so each is constructed on first use, even
// if that happens during another file's static initialisation.
std::mutex& counter_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::int64_t()>& lun_counter() {
  static std::function<std::int64_t()> counter;
  return counter;
}

// Index 0 means all interfaces in DNS-SD. if_nametoindex also returns 0 for a name it does not
// know, so an unknown interface gives the same result as no name.
int interface_index_for(const std::optional<std::string>& name) {
  if (!name || name->empty()) return 0;
  return static_cast<int>(if_nametoindex(name->c_str()));
}

// Creates, saves and publishes one service.
std::shared_ptr<VornParleyPublisher> publish_service(const std::optional<std::string>& name, const char* kind,
                                                     int interface_index) {
  auto publisher = VornParleyPublisher::publisherWithServiceName(name, service_type(kind), "local.",
                                                                 kAdministrationPort, interface_index);
  NLog("registerWithBeckonNow: Saving publisher %p", static_cast<const void*>(publisher.get()));
  // Saved before publishing, so a publisher whose registration is refused still stays under the ID
  // until the next registration releases it.
  ParleyPublisher::savePublisherWithUniqueID(kVornParleyUniqueID, publisher);
  if (!publisher->publish()) NError("registerWithBeckonNow: Registration of %@ failed", name.value_or(""));
  return publisher;
}

}  // namespace

std::shared_ptr<VornParleyPublisher> VornParleyPublisher::publisherWithServiceName(
    const std::optional<std::string>& name, const std::string& type, const std::string& domain, int port,
    int interface_index) {
  return std::shared_ptr<VornParleyPublisher>(new VornParleyPublisher(name, type, domain, port, interface_index));
}

bool VornParleyPublisher::publish() { return _vornPublish(*this); }

// _registerWithParleyNow already holds parleyLock when it gets here through publish_service, so
// that lock must stay recursive.
bool _vornPublish(ParleyPublisher& publisher) {
  std::lock_guard guard(parleyLock());
  publisher.unPublish();
  // The callback captures this copy rather than the publisher, which may be released before the
  // result arrives.
  const std::string description = publisher.description();
  // A refusal shows up in two places: the return code covers the request itself, the callback its
  // later outcome. True from this function therefore means only that the request was accepted; a
  // later failure is just logged.
  const int error = publisher.registerService([description](int result) {
    if (result != 0) {
      NError("VornPublishDNSCallback: Failed to registered %s: %d", description, result);
    } else {
      NLog("VornPublishDNSCallback: Registered %s", description);
    }
  });
  if (error != 0) {
    NError("vornPublish: DNSServiceRegister failed with %d", error);
    return false;
  }
  return true;
}

void VornParleyPublisher::registerWithParley() {
  NLog("registerWithBeckon: performing coalesce on non-main thread");
  platform::main_run_loop().post([] { registerWithParleyMainThread(); });
}

void VornParleyPublisher::registerWithParleyMainThread() {
  NLog("registerWithBeckonMainThread: performing coalesce on main thread.  waiting for lock");
  // Held only while the delay is set; the registration takes the lock again when it runs.
  std::lock_guard guard(parleyLock());
  NLog("registerWithBeckonMainThread: will register with beckon in 1 second (coalescing)");
  // A pending request under the key is replaced: the delay starts again.
  platform::main_run_loop().call_later(kRegisterWithParleyKey, kCoalescingDelay, [] { _registerWithParleyNow(); });
}

namespace {

// Without LUNs of the Fibre Channel monitor the count is the labeling
// tool's, and kzlabel waits for the TQAdmin lock and the tool: it runs on a
// thread of its own, and the registration follows on the main thread once
// the count is known. Only the latest request's count is published.
struct ToolCount {
  std::mutex mutex;
  std::function<std::int64_t()> counter;  // tests; null: the tool's list
  std::uint64_t generation = 0;           // of the latest registration request
};

ToolCount& tool_count() {
  static ToolCount* t = new ToolCount;  // used by detached threads until exit
  return *t;
}

std::int64_t count_with_tool() {
  std::function<std::int64_t()> counter;
  {
    std::lock_guard guard(tool_count().mutex);
    counter = tool_count().counter;
  }
  if (counter) return counter();
  const plist::Value disks = get_kzlabel_cache();
  const plist::Array* list = disks.array_if();
  return list ? static_cast<std::int64_t>(list->size()) : 0;
}

bool is_latest(std::uint64_t generation) {
  std::lock_guard guard(tool_count().mutex);
  return generation == tool_count().generation;
}

// Withdraws and publishes the three services under a name with luns.
void register_with_luns(std::int64_t luns) {
  std::lock_guard guard(parleyLock());
  const std::optional<std::string> address = get_role_interface_ip();
  std::optional<std::string> interface_name = get_role_interface_name();
  const std::string role = get_role();
  if (role == "CLIENT") interface_name.reset();
  const int interface_index = interface_index_for(interface_name);
  NLog("registerWithBeckonNow: Device manager reports %d LUNs", luns);

  ParleyPublisher::unPublishAll();
  ParleyPublisher::releasePublishersWithUniqueID(kVornParleyUniqueID);

  const std::string name = build_registration_name(role, luns);
  NLog("registerWithBeckonNow: Re-registering(%@.%@) with %@", address.value_or(""), interface_name.value_or("all"),
       name);
  publish_service(name, "vornsystem", interface_index);
  publish_service(std::nullopt, "vornclient", interface_index);
  if (role == "CONTROLLER") publish_service(std::nullopt, "vornserver", interface_index);
  // The controllers learn the new name at once, not an interval later.
  UnicastMembership::shared().poke();
}

}  // namespace

std::optional<std::int64_t> VornParleyPublisher::visibleLUNCountWithoutTool() {
  {
    std::lock_guard guard(counter_mutex());
    if (lun_counter()) return lun_counter()();
  }
  std::size_t luns = 0;
  {
    std::lock_guard guard(_gDeviceManagerLock());
    luns = DeviceManager::defaultManager().LUNs().size();
  }
  if (luns > 0) return static_cast<std::int64_t>(luns);
  return std::nullopt;
}

void VornParleyPublisher::setLUNCounterForTesting(std::function<std::int64_t()> counter) {
  std::lock_guard guard(counter_mutex());
  lun_counter() = std::move(counter);
}

void VornParleyPublisher::setToolLUNCounterForTesting(std::function<std::int64_t()> counter) {
  std::lock_guard guard(tool_count().mutex);
  tool_count().counter = std::move(counter);
}

void VornParleyPublisher::_registerWithParleyNow() {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(tool_count().mutex);
    generation = ++tool_count().generation;
  }
  if (const std::optional<std::int64_t> luns = visibleLUNCountWithoutTool()) {
    register_with_luns(*luns);
    return;
  }
  try {
    std::thread([generation] {
      const std::int64_t luns = count_with_tool();
      NLog("registerWithBeckonNow: kzlabel reports %d LUNs", luns);
      platform::main_run_loop().post([generation, luns] {
        if (is_latest(generation)) register_with_luns(luns);
      });
    }).detach();
  } catch (const std::system_error& e) {
    NError("registerWithBeckonNow: Could not start counting LUNs (%s)", e.what());
  }
}

// Only publishers with a service name that yields a session ID count. utime with a null time sets
// access and modification time to now but creates no file, and its result is ignored, so a missing
// session file is passed over.
void VornParleyPublisher::refreshVornSessionIDs() {
  std::lock_guard guard(parleyLock());
  for (const auto& [key, publisher] : ParleyPublisher::publisherLookup()) {
    // rfind from position 0 can match only at the start, which makes this a prefix test on the
    // key.
    if (key.rfind(kVornParleyUniqueID, 0) != 0 || !publisher->serviceName()) continue;
    const std::optional<std::string> session = get_sessionid_from_registered_name(*publisher->serviceName());
    if (!session) continue;
    NLog("refreshVornSessionIDs: Refreshing advertised session ID '%@'", *session);
    // The advertised ID is public: it travels in the registration name.
    const std::string path = platform::system_path("/var/keelhubd/sessions/" + *session);
    ::utime(path.c_str(), nullptr);
  }
}

// --- slots ---------------------------------------------------------------------------

namespace {
// These objects are built during static initialisation and bind the handler slots to the class's
// static methods.
const Registration<void()> registered_register(&Handlers::register_with_parley,
                                               [] { VornParleyPublisher::registerWithParley(); });
const Registration<void()> registered_refresh(&Handlers::refresh_vorn_session_ids,
                                              [] { VornParleyPublisher::refreshVornSessionIDs(); });
}  // namespace

}  // namespace talmofss
