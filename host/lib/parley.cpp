// ParleyBrowser and ParleyPublisher, and the Avahi backend under them.
//
// The Avahi backend owns one client on its own event thread (an
// AvahiThreadedPoll). Every registration and browse is a record the backend
// keeps, so that it can set them up again whenever the client comes back:
//
//   client state            registrations                 browses
//   CONNECTING              wait                          wait
//   S_RUNNING               add services, commit          start browsers
//   S_REGISTERING/COLLISION reset groups (host name not   keep
//                           established: re-added at
//                           the next S_RUNNING)
//   FAILURE (disconnected)  groups dropped                browsers dropped, each
//                                                         service seen is reported
//                                                         removed; new client
//
// All Avahi objects are touched only on the event thread or with its lock
// held. Callbacks to the caller are made on the event thread; the Parley
// classes move them onto run loops.
#include "keelhub/Parley.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <set>
#include <tuple>

#include "platform/log_sink.h"
#include "platform/run_loop.h"

namespace keelhub::parley {
namespace {

// Publishes and browses services through a replaceable backend. A Parley object asks backend() for
// a registration or a browse and keeps the Handle it gets back; the handle owns the record, the
// backend lists only a pointer to it, and destroying the handle withdraws the service or ends the
// browse. Avahi's callbacks find their record through the user-data pointer and report through the
// functions stored in it, which post to the run loop the caller chose. The Avahi client starts at
// the first request, and records made before it is running are picked up once it is.
const char* domain_or_null(const std::string& domain) {
  return (domain.empty() || domain == "local." || domain == "local") ? nullptr : domain.c_str();
}

// Avahi marks "every interface" with AVAHI_IF_UNSPEC, which is negative, so 0 and negative indexes
// are mapped to it; a positive index such as 2 passes through unchanged.
AvahiIfIndex avahi_interface(int index) { return index <= 0 ? AVAHI_IF_UNSPEC : index; }

class AvahiBackend;

// One service to publish. The record is the user data of its entry group, so its address must stay
// fixed and it must outlive the group; forget() frees the group before the handle destroys the
// record.
struct Registration {
  AvahiBackend* backend = nullptr;
  ServiceSpec wanted;
  ResultCallback on_result;
  // Null until add_services makes it and again after drop_group. A reset keeps the group but
  // empties it, and add_services takes an empty group as the sign that the service must be added.
  AvahiEntryGroup* group = nullptr;
  std::string current_name;  // the name last added (after collisions, an alternative)
};

// A service the browser has announced. While it is being resolved, resolver is set and delivered
// is false; once on_added has been told, resolver is null and delivered is true. Only a delivered
// service is later reported removed, so the caller never gets a removal without its addition.
struct SeenService {
  AvahiServiceResolver* resolver = nullptr;
  bool delivered = false;
  plist::Value service;
};

struct Browse;

// User data of one resolver. It holds the key and not a pointer to the SeenService, so that
// resolve_callback can look the entry up again and notice when it is gone or belongs to another
// resolver.
struct ResolveContext {
  Browse* browse;
  std::tuple<int, int, std::string, std::string, std::string> key;
};

struct Browse {
  AvahiBackend* backend = nullptr;
  std::string type;
  std::string domain;
  int interface_index = 0;
  ServiceCallback on_added;
  ServiceCallback on_removed;
  AvahiServiceBrowser* browser = nullptr;
  // Keyed by interface, protocol, name, type and domain, so a service visible on interfaces 2 and
  // 3 is two entries and is reported twice.
  std::map<std::tuple<int, int, std::string, std::string, std::string>, SeenService> seen;
  // Owns the context of each running resolver. An entry must stay until its resolver is freed,
  // because Avahi holds the raw pointer.
  std::map<AvahiServiceResolver*, std::unique_ptr<ResolveContext>> contexts;
};

plist::Value base_service(AvahiIfIndex interface, const char* name, const char* type, const char* domain) {
  return plist::Dictionary{
      {"ServiceName", std::string(name ? name : "")},
      {"ServiceType", std::string(type ? type : "")},
      {"ServiceDomain", std::string(domain ? domain : "")},
      {"InterfaceIndex", static_cast<std::int64_t>(interface)},
  };
}

class AvahiBackend final : public Backend {
 public:
  std::unique_ptr<Handle> register_service(const ServiceSpec& wanted, ResultCallback on_result, int* error) override;
  std::unique_ptr<Handle> browse(const std::string& type, const std::string& domain, int interface_index,
                                 ServiceCallback on_added, ServiceCallback on_removed) override;

  // Handles take the lock to drop their record.
  void forget(Registration* r);
  void forget(Browse* b);

 private:
  // Starts the event thread and the client; false when Avahi's poll could
  // not be made. Called with mutex_ held.
  bool ensure_started_locked(int* error);
  // This is the event thread's own lock, and Avahi forbids taking it from that thread. A handle
  // must therefore not be destroyed, nor a registration or browse started, inside a callback made
  // there.
  void lock() { avahi_threaded_poll_lock(poll_); }
  void unlock() { avahi_threaded_poll_unlock(poll_); }

  static void client_callback(AvahiClient* c, AvahiClientState state, void* self);
  static void group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* reg);
  static void browse_callback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                              AvahiLookupResultFlags flags, void* browse);
  static void resolve_callback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                               const char* host_name, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags flags, void* context);

  void add_services(AvahiClient* c, Registration* r);
  void start_browser(AvahiClient* c, Browse* b);
  void drop_browser(Browse* b, bool report_removals);
  void drop_group(Registration* r);
  void new_client();

  // Taken before the poll lock when both are needed. forget() takes the poll lock alone: a handle
  // exists only after a successful start, so poll_ is set by then.
  std::mutex mutex_;  // guards the start
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  // True from S_RUNNING until the client registers its host name again, collides or fails. New
  // records are added at once while it is true; otherwise client_callback adds them at the next
  // S_RUNNING.
  bool running_ = false;
  std::set<Registration*> registrations_;
  std::set<Browse*> browses_;
};

class RegistrationHandle final : public Handle {
 public:
  explicit RegistrationHandle(std::unique_ptr<Registration> r) : r_(std::move(r)) {}
  // Runs before r_ is destroyed, so the group is freed while the record its callback points to
  // still exists.
  ~RegistrationHandle() override { r_->backend->forget(r_.get()); }

 private:
  std::unique_ptr<Registration> r_;
};

class BrowseHandle final : public Handle {
 public:
  explicit BrowseHandle(std::unique_ptr<Browse> b) : b_(std::move(b)) {}
  ~BrowseHandle() override { b_->backend->forget(b_.get()); }

 private:
  std::unique_ptr<Browse> b_;
};

// Does nothing once the poll exists. A client that could not be made is only logged and does not
// count as a failed start.
bool AvahiBackend::ensure_started_locked(int* error) {
  if (poll_) return true;
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    *error = AVAHI_ERR_NO_MEMORY;
    return false;
  }
  // The client is made before the thread starts, so nothing else can touch it yet and no lock is
  // needed here.
  new_client();
  if (avahi_threaded_poll_start(poll_) < 0) {
    // The client goes before the poll because its watches and timers live in that poll. Both
    // pointers return to null, so the next request tries the start from the beginning.
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    *error = AVAHI_ERR_FAILURE;
    return false;
  }
  return true;
}

void AvahiBackend::new_client() {
  int err = 0;
  // With NO_FAIL a missing daemon does not make the call fail: the client waits in CONNECTING
  // until the daemon appears. Avahi may run client_callback before this call returns, while
  // client_ still holds its old value, so the callback works with the client passed to it.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, client_callback, this, &err);
  if (!client_) platform::log_line("parley: avahi_client_new failed: " + std::string(avahi_strerror(err)));
}

void AvahiBackend::client_callback(AvahiClient* c, AvahiClientState state, void* self_pointer) {
  auto* self = static_cast<AvahiBackend*>(self_pointer);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      self->running_ = true;
      // Goes through every record, including ones already set up; add_services and start_browser
      // skip those themselves.
      for (Registration* r : self->registrations_) self->add_services(c, r);
      for (Browse* b : self->browses_) self->start_browser(c, b);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being (re-)established: withdraw, re-add when running.
      self->running_ = false;
      for (Registration* r : self->registrations_) {
        // Reset, not freed: the empty group is filled again at the next S_RUNNING. Browses are
        // left alone because they do not depend on this computer's host name.
        if (r->group) avahi_entry_group_reset(r->group);
      }
      break;
    case AVAHI_CLIENT_FAILURE:
      self->running_ = false;
      // Freeing a client also frees its groups, browsers and resolvers. They are dropped here
      // first, so that no record keeps a pointer to a freed object.
      for (Registration* r : self->registrations_) self->drop_group(r);
      for (Browse* b : self->browses_) self->drop_browser(b, true);
      // Only a lost connection gets a new client, which then waits for the daemon and sets every
      // record up again. The error must be read before the client is freed. After other errors the
      // failed client stays and running_ remains false.
      if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
        avahi_client_free(c);
        self->client_ = nullptr;
        self->new_client();
      }
      break;
    case AVAHI_CLIENT_CONNECTING: break;
  }
}

void AvahiBackend::drop_group(Registration* r) {
  if (r->group) avahi_entry_group_free(r->group);
  r->group = nullptr;
}

// Puts the record's service into its group and commits it. Success is not known here: it arrives
// later in group_callback as ESTABLISHED, while an immediate error goes to on_result from this
// call, on whichever thread made it.
void AvahiBackend::add_services(AvahiClient* c, Registration* r) {
  if (!r->group) {
    r->group = avahi_entry_group_new(c, group_callback, r);
    if (!r->group) {
      if (r->on_result) r->on_result(avahi_client_errno(c));
      return;
    }
  }
  // A group with entries is already committed or on its way, and adding again would publish the
  // service twice. Callers that want it added anew must reset the group first.
  if (!avahi_entry_group_is_empty(r->group)) return;
  // The name is chosen once and then kept, so an alternative taken after a collision is used again
  // after a reconnect. Without a wanted name it is the computer's host name.
  if (r->current_name.empty()) {
    if (r->wanted.name) {
      r->current_name = *r->wanted.name;
    } else {
      const char* host = avahi_client_get_host_name(c);
      r->current_name = host ? host : "localhost";
    }
  }
  int err =
      avahi_entry_group_add_service(r->group, avahi_interface(r->wanted.interface_index), AVAHI_PROTO_UNSPEC,
                                    static_cast<AvahiPublishFlags>(0), r->current_name.c_str(), r->wanted.type.c_str(),
                                    domain_or_null(r->wanted.domain), nullptr, r->wanted.port, nullptr);
  if (err == 0) err = avahi_entry_group_commit(r->group);
  if (err < 0) {
    // Empties the group, so that the next S_RUNNING can try again and is not stopped by the check
    // for entries above.
    avahi_entry_group_reset(r->group);
    if (r->on_result) r->on_result(err);
  }
}

void AvahiBackend::group_callback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* reg) {
  auto* r = static_cast<Registration*>(reg);
  r->group = g;  // the callback may run inside avahi_entry_group_new
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      if (r->on_result) r->on_result(0);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Only a default name may be changed. If "den" is taken, Avahi's alternative is "den #2",
      // and a further collision leads to "den #3". A name the caller asked for is never altered;
      // the caller gets AVAHI_ERR_COLLISION instead.
      if (!r->wanted.name) {
        // A default name is the computer's: take the next alternative.
        char* alternative = avahi_alternative_service_name(r->current_name.c_str());
        r->current_name = alternative ? alternative : r->current_name + " #2";
        avahi_free(alternative);
        // Must come before add_services, which returns at once when the group still has entries.
        avahi_entry_group_reset(g);
        r->backend->add_services(avahi_entry_group_get_client(g), r);
      } else if (r->on_result) {
        r->on_result(AVAHI_ERR_COLLISION);
      }
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      if (r->on_result) r->on_result(avahi_client_errno(avahi_entry_group_get_client(g)));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING: break;
  }
}

void AvahiBackend::start_browser(AvahiClient* c, Browse* b) {
  // Each S_RUNNING passes here for every browse, so a browser that already runs is kept along with
  // the services it has seen.
  if (b->browser) return;
  b->browser =
      avahi_service_browser_new(c, avahi_interface(b->interface_index), AVAHI_PROTO_INET, b->type.c_str(),
                                domain_or_null(b->domain), static_cast<AvahiLookupFlags>(0), browse_callback, b);
  if (!b->browser) {
    platform::log_line("parley: avahi_service_browser_new(" + b->type +
                       ") failed: " + avahi_strerror(avahi_client_errno(c)));
  }
}

// Stops the browse and forgets what it saw. Removals are reported when the daemon is lost, since
// the services will be announced afresh, and not when the caller itself ends the browse.
void AvahiBackend::drop_browser(Browse* b, bool report_removals) {
  // Resolvers are freed before their contexts, because a live resolver still points to its
  // context.
  for (auto& [resolver, context] : b->contexts) avahi_service_resolver_free(resolver);
  b->contexts.clear();
  for (auto& [key, seen] : b->seen) {
    if (report_removals && seen.delivered && b->on_removed) b->on_removed(seen.service);
  }
  b->seen.clear();
  if (b->browser) avahi_service_browser_free(b->browser);
  b->browser = nullptr;
}

void AvahiBackend::browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                   AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                   AvahiLookupResultFlags, void* browse) {
  auto* b = static_cast<Browse*>(browse);
  // Events such as ALL_FOR_NOW and CACHE_EXHAUSTED name no service and end here.
  if (!name || !type || !domain) return;
  auto key = std::make_tuple(static_cast<int>(interface), static_cast<int>(protocol), std::string(name),
                             std::string(type), std::string(domain));
  if (event == AVAHI_BROWSER_NEW) {
    // A repeated announcement must not start a second resolver or report the service twice.
    if (b->seen.count(key)) return;
    SeenService& seen = b->seen[key];
    seen.service = base_service(interface, name, type, domain);
    // Made before the resolver, which needs its address, and handed to contexts only when the
    // resolver exists; otherwise it is destroyed at the end of this block.
    auto context = std::make_unique<ResolveContext>(ResolveContext{b, key});
    seen.resolver =
        avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                                   AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0), resolve_callback, context.get());
    if (seen.resolver) {
      b->contexts[seen.resolver] = std::move(context);
    } else {
      // Reported without an address, as an unresolvable service.
      seen.delivered = true;
      if (b->on_added) b->on_added(seen.service);
    }
  } else if (event == AVAHI_BROWSER_REMOVE) {
    auto found = b->seen.find(key);
    if (found == b->seen.end()) return;
    // The service left while it was still being resolved. It was never delivered, so the caller
    // hears neither an addition nor a removal.
    if (found->second.resolver) {
      avahi_service_resolver_free(found->second.resolver);
      b->contexts.erase(found->second.resolver);
    }
    if (found->second.delivered && b->on_removed) b->on_removed(found->second.service);
    b->seen.erase(found);
  } else if (event == AVAHI_BROWSER_FAILURE) {
    platform::log_line("parley: browsing " + b->type +
                       " failed: " + avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
  }
}

// Completes a service with its address and delivers it. Each resolver is used for one answer and
// then freed, so later changes of address or port are not followed.
void AvahiBackend::resolve_callback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                    const char*, const char*, const char*, const char* host_name,
                                    const AvahiAddress* address, uint16_t port, AvahiStringList*,
                                    AvahiLookupResultFlags, void* context_pointer) {
  auto* context = static_cast<ResolveContext*>(context_pointer);
  Browse* b = context->browse;
  auto found = b->seen.find(context->key);
  // Accepts an answer only from the resolver the entry is waiting for.
  if (found == b->seen.end() || found->second.resolver != r) return;
  SeenService& seen = found->second;
  // A failed resolve or an address that is not IPv4 skips this block, and the service is still
  // delivered, but without IPv4Address, HostName and Port.
  if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    plist::Dictionary* d = seen.service.dict_if();
    d->set("IPv4Address", std::string(text));
    d->set("HostName", std::string(host_name ? host_name : ""));
    d->set("Port", static_cast<std::int64_t>(port));
  }
  seen.resolver = nullptr;
  seen.delivered = true;
  avahi_service_resolver_free(r);
  // Copied so that the callback gets a value of its own, independent of the seen entry.
  plist::Value service = seen.service;
  b->contexts.erase(r);  // context is gone from here on
  if (b->on_added) b->on_added(service);
}

std::unique_ptr<Handle> AvahiBackend::register_service(const ServiceSpec& wanted, ResultCallback on_result,
                                                       int* error) {
  std::lock_guard guard(mutex_);
  int err = 0;
  if (!ensure_started_locked(&err)) {
    if (error) *error = err;
    return nullptr;
  }
  auto r = std::make_unique<Registration>();
  r->backend = this;
  r->wanted = wanted;
  r->on_result = std::move(on_result);
  // Entering the record and starting it happen under one hold of the lock. The event thread thus
  // cannot reach S_RUNNING in between and miss the record or add it twice.
  lock();
  registrations_.insert(r.get());
  if (running_ && client_) add_services(client_, r.get());
  unlock();
  return std::make_unique<RegistrationHandle>(std::move(r));
}

std::unique_ptr<Handle> AvahiBackend::browse(const std::string& type, const std::string& domain, int interface_index,
                                             ServiceCallback on_added, ServiceCallback on_removed) {
  std::lock_guard guard(mutex_);
  int err = 0;
  if (!ensure_started_locked(&err)) return nullptr;
  auto b = std::make_unique<Browse>();
  b->backend = this;
  b->type = type;
  b->domain = domain;
  b->interface_index = interface_index;
  b->on_added = std::move(on_added);
  b->on_removed = std::move(on_removed);
  lock();
  browses_.insert(b.get());
  if (running_ && client_) start_browser(client_, b.get());
  unlock();
  return std::make_unique<BrowseHandle>(std::move(b));
}

void AvahiBackend::forget(Registration* r) {
  lock();
  registrations_.erase(r);
  drop_group(r);
  unlock();
}

void AvahiBackend::forget(Browse* b) {
  lock();
  browses_.erase(b);
  drop_browser(b, false);
  unlock();
}

// Null means the Avahi backend. The pointer is not owned, so a backend set here must outlive its
// use.
std::atomic<Backend*> g_backend{nullptr};

}  // namespace

Backend& backend() {
  if (Backend* b = g_backend.load(std::memory_order_acquire)) return *b;
  // Never destroyed: publishers may be withdrawn while the process exits.
  static AvahiBackend* avahi = new AvahiBackend();
  return *avahi;
}

// Affects later requests only: handles already given out still refer to the backend that made
// them.
void set_backend(Backend* b) { g_backend.store(b, std::memory_order_release); }

std::string error_text(int error) { return avahi_strerror(error); }

}  // namespace keelhub::parley

// --- ParleyBrowser -------------------------------------------------------------------

struct ParleyBrowser::State {
  // Guards the two pointers below and is held during delegate calls, so the browser's destructor
  // waits for a call in progress. Posted events share the State and may outlive the browser.
  std::mutex mutex;
  ParleyBrowserDelegateInterface* delegate = nullptr;
  ParleyBrowser* browser = nullptr;  // null once the browser is gone
};

ParleyBrowser::ParleyBrowser(std::string type, std::string domain, int interface_index, platform::RunLoop* loop)
    : type_(std::move(type)),
      domain_(std::move(domain)),
      interface_index_(interface_index),
      loop_(loop ? loop : &platform::main_run_loop()),
      state_(std::make_shared<State>()) {
  state_->browser = this;
}

std::unique_ptr<ParleyBrowser> ParleyBrowser::browserWithServiceType(const std::string& type, const std::string& domain,
                                                                     int interface_index, platform::RunLoop* loop) {
  return std::unique_ptr<ParleyBrowser>(new ParleyBrowser(type, domain, interface_index, loop));
}

ParleyBrowser::~ParleyBrowser() {
  // The search ends first, so no new events are posted; those already queued then find browser
  // null and do nothing.
  search_.reset();
  std::lock_guard guard(state_->mutex);
  state_->browser = nullptr;
}

void ParleyBrowser::setDelegate(ParleyBrowserDelegateInterface* delegate) {
  std::lock_guard guard(state_->mutex);
  state_->delegate = delegate;
}

bool ParleyBrowser::startSearching() {
  // Ends a running search first. Its services are not reported removed, and the new search
  // announces them again.
  search_.reset();
  auto forward = [state = state_, loop = loop_](bool added) {
    return [state, loop, added](const plist::Value& service) {
      // Runs on the event thread, so it only posts; the delegate is looked up when the posted
      // function runs, which makes a delegate set in the meantime the one that is called.
      loop->post([state, added, service] {
        std::lock_guard guard(state->mutex);
        if (!state->browser || !state->delegate) return;
        if (added) {
          state->delegate->parleyBrowserAddedService(*state->browser, service);
        } else {
          state->delegate->parleyBrowserRemovedService(*state->browser, service);
        }
      });
    };
  };
  search_ = keelhub::parley::backend().browse(type_, domain_, interface_index_, forward(true), forward(false));
  return search_ != nullptr;
}

void ParleyBrowser::stopSearching() { search_.reset(); }

bool ParleyBrowser::searching() const { return search_ != nullptr; }

// --- ParleyPublisher -------------------------------------------------------------------

namespace {

struct PublisherLookup {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ParleyPublisher>> publishers;
  std::uint64_t next = 0;
};

// __DNSServicePublisherLookup; never destroyed, for the same reason as the backend.
PublisherLookup& lookup() {
  static PublisherLookup* l = new PublisherLookup();
  return *l;
}

}  // namespace

ParleyPublisher::ParleyPublisher(std::optional<std::string> name, std::string type, std::string domain, int port,
                                 int interface_index)
    : name_(std::move(name)),
      type_(std::move(type)),
      domain_(std::move(domain)),
      port_(port),
      interface_index_(interface_index) {}

ParleyPublisher::~ParleyPublisher() = default;

std::shared_ptr<ParleyPublisher> ParleyPublisher::publisherWithServiceName(const std::optional<std::string>& name,
                                                                           const std::string& type,
                                                                           const std::string& domain, int port,
                                                                           int interface_index) {
  return std::shared_ptr<ParleyPublisher>(new ParleyPublisher(name, type, domain, port, interface_index));
}

void ParleyPublisher::savePublisherWithUniqueID(const std::string& unique_id,
                                                std::shared_ptr<ParleyPublisher> publisher) {
  if (!publisher) return;
  PublisherLookup& l = lookup();
  std::lock_guard guard(l.mutex);
  // The counter lets one ID hold several publishers: saving twice under "web" in an empty table
  // gives "web-1" and "web-2".
  l.publishers[unique_id + "-" + std::to_string(++l.next)] = std::move(publisher);
}

void ParleyPublisher::releasePublishersWithUniqueID(const std::string& unique_id) {
  std::vector<std::shared_ptr<ParleyPublisher>> released;
  {
    PublisherLookup& l = lookup();
    std::lock_guard guard(l.mutex);
    for (auto it = l.publishers.begin(); it != l.publishers.end();) {
      if (it->first.rfind(unique_id + "-", 0) == 0) {
        // Moved out so that withdrawing, and perhaps destroying, the publishers happens after the
        // table's lock is released.
        released.push_back(std::move(it->second));
        it = l.publishers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : released) p->unPublish();
}

void ParleyPublisher::unPublishAll() {
  // Works on a copy of the table, so its lock is not held while services are withdrawn. The
  // entries stay in the table.
  for (auto& [key, publisher] : publisherLookup()) publisher->unPublish();
}

std::map<std::string, std::shared_ptr<ParleyPublisher>> ParleyPublisher::publisherLookup() {
  PublisherLookup& l = lookup();
  std::lock_guard guard(l.mutex);
  return l.publishers;
}

int ParleyPublisher::registerService(keelhub::parley::ResultCallback on_result, platform::RunLoop* loop) {
  // A publisher holds at most one registration, so the earlier one is withdrawn before the new
  // request is made.
  unPublish();
  platform::RunLoop* target = loop ? loop : &platform::main_run_loop();
  keelhub::parley::ServiceSpec wanted{name_, type_, domain_, static_cast<std::uint16_t>(port_), interface_index_};
  auto forward = [target, on_result = std::move(on_result)](int error) {
    // Posted even when the error arises inside register_service, so on_result never runs within
    // this call unless the loop itself runs posted work at once.
    if (on_result) target->post([on_result, error] { on_result(error); });
  };
  int error = 0;
  auto registration = keelhub::parley::backend().register_service(wanted, std::move(forward), &error);
  std::lock_guard guard(mutex_);
  if (!registration) {
    // A backend that fails without giving a code still yields a non-zero result, since 0 means the
    // request was accepted.
    last_error_ = error ? error : -1;
    return last_error_;
  }
  registration_ = std::move(registration);
  last_error_ = 0;
  return 0;
}

void ParleyPublisher::unPublish() {
  std::unique_ptr<keelhub::parley::Handle> old;
  {
    std::lock_guard guard(mutex_);
    old = std::move(registration_);
  }
  // Destroyed outside the lock: the backend takes its own.
}

bool ParleyPublisher::published() const {
  std::lock_guard guard(mutex_);
  // True once the backend has accepted the request, which can be before the service is established
  // or after a collision was reported.
  return registration_ != nullptr;
}

// Covers only the start of the last registration; later results such as a collision go to
// on_result alone.
int ParleyPublisher::lastError() const {
  std::lock_guard guard(mutex_);
  return last_error_;
}

std::string ParleyPublisher::description() const {
  return type_ + "/" + name_.value_or("") + "/" + std::to_string(port_);
}
