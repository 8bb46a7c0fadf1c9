// DNS-SD browsing and publishing for the plug-ins: ParleyPublisher
// advertises one service, ParleyBrowser reports the services of one type as
// they come and go. Both sit on a Parley backend; the default one talks to
// avahi-daemon over the system D-Bus (libavahi-client), and tests install
// another.
//
// Threads: the Avahi backend runs its own event thread. Results reach the
// caller on the run loop given at creation (the host's main run loop unless
// told otherwise), never on that thread. Every call here is safe from any
// thread.
//
// Registrations undo themselves: destroying a publisher's registration
// withdraws the service, destroying a browse stops it.
//
// Interface index 0 means every interface; otherwise it is the system's
// index (if_nametoindex). The Avahi backend keeps services published across
// a restart of avahi-daemon and across a host-name collision (the daemon
// picks a new host name; the services are registered again under it): the
// computer never stays unpublished while the daemon runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace platform {
class RunLoop;
}

namespace keelhub::parley {

struct ServiceSpec {
  std::optional<std::string> name;  // none: the computer's default name
  std::string type;                 // "_vornsystem._tcp"
  std::string domain;               // "local." (empty: the default domain)
  std::uint16_t port = 0;
  int interface_index = 0;
};

// Undoes what created it when destroyed.
class Handle {
 public:
  virtual ~Handle() = default;
};

// Keys of a browsed service: "ServiceName", "ServiceType", "ServiceDomain",
// "InterfaceIndex" and, once resolved, "IPv4Address", "HostName", "Port".
using ServiceCallback = std::function<void(const plist::Value& service)>;
// 0 when the service is registered, else the backend's (negative) error.
using ResultCallback = std::function<void(int error)>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Registers the service; on_result reports its outcome later (and again
  // after each re-registration). Null with *error set when refused at once.
  virtual std::unique_ptr<Handle> register_service(const ServiceSpec& wanted, ResultCallback on_result, int* error) = 0;
  // Reports each service of the type as it is found and resolved, and as
  // it is withdrawn (a removal follows only an addition).
  virtual std::unique_ptr<Handle> browse(const std::string& type, const std::string& domain, int interface_index,
                                         ServiceCallback on_added, ServiceCallback on_removed) = 0;
};

// The process's backend: Avahi unless a test installed another.
Backend& backend();
// Installs b (not owned); nullptr restores Avahi.
void set_backend(Backend* b);

// The text of a backend error ("Local name collision", ...).
std::string error_text(int error);

}  // namespace keelhub::parley

class ParleyBrowser;

// What a browser tells its delegate, on the browser's run loop.
class ParleyBrowserDelegateInterface {
 public:
  virtual ~ParleyBrowserDelegateInterface() = default;
  virtual void parleyBrowserAddedService(ParleyBrowser& browser, const plist::Value& service) = 0;
  virtual void parleyBrowserRemovedService(ParleyBrowser& browser, const plist::Value& service) = 0;
};

class ParleyBrowser {
 public:
  // loop: where the delegate is called (null: the host's main run loop).
  static std::unique_ptr<ParleyBrowser> browserWithServiceType(const std::string& type, const std::string& domain,
                                                               int interface_index, platform::RunLoop* loop = nullptr);
  ~ParleyBrowser();
  ParleyBrowser(const ParleyBrowser&) = delete;
  ParleyBrowser& operator=(const ParleyBrowser&) = delete;

  // Not owned; must outlive the search.
  void setDelegate(ParleyBrowserDelegateInterface* delegate);
  // Starts (or restarts) the search; false when the backend refused.
  bool startSearching();
  void stopSearching();
  bool searching() const;

 private:
  ParleyBrowser(std::string type, std::string domain, int interface_index, platform::RunLoop* loop);
  void deliver(bool added, const plist::Value& service);

  struct State;
  std::string type_;
  std::string domain_;
  int interface_index_;
  platform::RunLoop* loop_;
  std::shared_ptr<State> state_;
  std::unique_ptr<keelhub::parley::Handle> search_;
};

class ParleyPublisher {
 public:
  // name none: the computer's default name.
  static std::shared_ptr<ParleyPublisher> publisherWithServiceName(const std::optional<std::string>& name,
                                                                   const std::string& type, const std::string& domain,
                                                                   int port, int interface_index);
  // Keeps publisher in the process-wide lookup under a key that begins with
  // unique_id; releasing the ID withdraws and drops all saved under it.
  static void savePublisherWithUniqueID(const std::string& unique_id, std::shared_ptr<ParleyPublisher> publisher);
  static void releasePublishersWithUniqueID(const std::string& unique_id);
  // Withdraws every saved publisher (they stay saved).
  static void unPublishAll();
  // A copy of the lookup (__DNSServicePublisherLookup): key -> publisher.
  static std::map<std::string, std::shared_ptr<ParleyPublisher>> publisherLookup();

  virtual ~ParleyPublisher();
  ParleyPublisher(const ParleyPublisher&) = delete;
  ParleyPublisher& operator=(const ParleyPublisher&) = delete;

  // Registers the service (withdrawing an earlier registration first);
  // on_result is called on `loop` (null: the main run loop) with the
  // outcome. Returns 0, or the backend's error when refused at once (also
  // kept as lastError()).
  int registerService(keelhub::parley::ResultCallback on_result, platform::RunLoop* loop = nullptr);
  void unPublish();
  bool published() const;

  int port() const { return port_; }
  const std::string& domain() const { return domain_; }
  const std::string& serviceType() const { return type_; }
  const std::optional<std::string>& serviceName() const { return name_; }
  int interfaceIndex() const { return interface_index_; }
  int lastError() const;
  // "type/name/port" for log lines ("" for a missing name).
  std::string description() const;

 protected:
  ParleyPublisher(std::optional<std::string> name, std::string type, std::string domain, int port, int interface_index);

 private:
  std::optional<std::string> name_;
  std::string type_;
  std::string domain_;
  int port_;
  int interface_index_;
  mutable std::mutex mutex_;
  std::unique_ptr<keelhub::parley::Handle> registration_;
  int last_error_ = 0;
};
