// Proxy calls to peer host daemons and their fan-out (see talmo_proxy.h).
#include "common/talmo_proxy.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "common/ThreadContainer.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_peer_contacts.h"
#include "common/talmo_peer_files.h"
#include "common/talmo_peer_sessions.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace talmo {

namespace {

constexpr int kPeerPort = 311;
constexpr const char kPeerPortText[] = "311";
constexpr int kReachabilityMilliseconds = 15000;
// How long a fan-out waits past the deadline of its calls for their workers
// to hand their results over.
constexpr std::chrono::seconds kFanOutMargin{5};

// Atomic because the workers of a fan-out read them on their own threads, in configure(), while
// the setter may store new values. Both are in milliseconds: 15000 is 15 seconds.
std::atomic<long long> g_connect_ms{15000};
std::atomic<long long> g_transaction_ms{300000};

bool is_unprivileged(const std::optional<std::string>& id) { return id && id->rfind("nobody", 0) == 0; }
bool is_user_session(const std::optional<std::string>& id) { return is_user_session_id(id); }

// The time left until deadline, in whole milliseconds (0 when past).
int milliseconds_left(keelhub::PeerClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - keelhub::PeerClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kReachabilityMilliseconds));
}

// What "'...%@'" shows of a session ID: its characters after the 18th.
std::string id_tail(const std::optional<std::string>& id) {
  // The size test keeps substr() within range and hides short IDs completely: 20 characters show
  // the last two, 18 or fewer show nothing.
  return id && id->size() > 18 ? id->substr(18) : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Value strings_value(const std::vector<std::string>& strings) {
  Array out;
  for (const std::string& s : strings) out.emplace_back(s);
  return out;
}

// "get_remote_properties", or "get_remote_properties(<volume>)" for the
// volume plug-in: the first word of every line.
std::string tag_of(const char* function, const std::optional<std::string>& volume) {
  return volume ? std::string(function) + "(" + *volume + ")" : std::string(function);
}

// Prepares a session without connecting. The time-outs are read anew for each session, so a
// changed value applies from the next one configured.
void configure(KeelHubDaemonSession& s, const std::string& service, const std::string& host,
               const std::optional<std::string>& user, const std::optional<std::string>& password,
               const std::optional<std::string>& session_id) {
  s.setService(service);
  s.setPort(kPeerPortText);
  // Reads the port back from the session, so setPort() has to come first; with the port set here
  // the result is "https".
  s.setProtocol(s.port() == "687" ? "http" : "https");
  s.setHost(host);
  s.setUserName(user);
  s.setPassword(password);
  s.setUseTimeoutForTransactions(true);
  s.setConnectTimeout(std::chrono::milliseconds(g_connect_ms.load()));
  s.setTransactionTimeout(std::chrono::milliseconds(g_transaction_ms.load()));
  // Without an ID the session has just the user name and password to authenticate with.
  if (session_id) s._setSessionID(*session_id);
}

// The "ipAddress" of each interface record of a properties dictionary's "hostIPs".
std::vector<std::string> ips_of_properties(const Value& properties) {
  // Missing or non-array "hostIPs" gives an empty list, and records without a string "ipAddress"
  // are skipped. Duplicates stay in; the caller filters them while merging.
  std::vector<std::string> out;
  const Value* host_ips = properties.get("hostIPs");
  if (!host_ips || !host_ips->is_array()) return out;
  for (const Value& record : *host_ips->array_if()) {
    if (auto ip = record.optional_string("ipAddress")) out.push_back(*ip);
  }
  return out;
}

// Keeps the session the peer granted at chosen (talmo_peer_sessions.h),
// with the log lines of a read.
void save_peer_session(const char* fn, const GrantedSession& granted, const Value& peer_properties) {
  if (granted.grant != SessionGrant::kLogin && granted.grant != SessionGrant::kCallersSession) {
    if (granted.grant == SessionGrant::kUnprivileged) {
      NLog("%s: *DEBUG* unprivileged read of %@, no session saved", fn, granted.address);
    }
    return;
  }
  // Kept for this address already: nothing to prove or write, so the other
  // addresses (every session file read, in every worker of a fan-out) are
  // not needed.
  if (granted.id && restore_session_id(granted.address, 0) == granted.id) {
    NLog("%s: *DEBUG* no need to save session IDs, we have session IDs for everything already", fn);
    return;
  }
  std::vector<std::string> others = all_previously_known_ips_for_machine_with_ip(granted.address);
  for (const std::string& ip : ips_of_properties(peer_properties)) {
    if (!contains(others, ip)) others.push_back(ip);
  }
  const KeptSession kept = keep_granted_session(fn, granted, others, kPeerPort);
  if (kept.unchanged && restore_session_id(granted.address, 0) == granted.id) {
    NLog("%s: *DEBUG* no need to save session IDs, we have session IDs for everything already", fn);
  }
}

// Entries of the reply replace equal keys already in target, so a local handler can override
// fields such as "ipAddress". A reply that is not a dictionary adds nothing.
void merge_into(Dictionary& target, const Value& reply) {
  if (const Dictionary* d = reply.dict_if()) {
    for (const auto& [key, value] : *d) target.set(key, value);
  }
}

// One call to the peer. keep_session: keep the session it grants
// (talmo_peer_sessions.h). The whole call, from the choice of address to the
// last reply, ends by one deadline (keelhub::peer_call_timeout()).
ProxyError proxy_call(const ProxyPeer& peer, bool write, const std::string& address,
                      const std::optional<std::string>& user_name, const std::optional<std::string>& password,
                      bool save_to_keychain, std::optional<std::string>* session_id, const Value* properties,
                      Value* reply, bool use_registry, bool keep_session) {
  const char* fn = write ? "set_remote_properties" : "get_remote_properties";
  const keelhub::PeerClock::time_point deadline = keelhub::PeerClock::now() + keelhub::peer_call_timeout();
  const keelhub::PeerCallDeadline within(deadline);
  const std::string tag = tag_of(fn, peer.volume);
  std::optional<std::string> no_session;
  if (!session_id) session_id = &no_session;
  const std::optional<std::string> user = user_name && !user_name->empty() ? user_name : std::nullopt;

  std::string chosen = address;
  // The NIC choice has already waited for every address it tried: when none
  // answered, the peer is not probed a second time.
  bool answered = true;
  if (peer.choose_nic) {
    chosen = most_likely_reachable_nic_for_ip(address, &answered);
    NLog("%s(%@): Using reachable NIC %@", fn, address, chosen);
  }
  Dictionary r{{"type", "Tarn"}, {"ipAddress", chosen}, {"shouldSaveToKeychain", save_to_keychain}};
  if (user) r.set("userName", *user);
  // The password is never echoed back: the reply may be shown or kept.
  const Value empty_properties{Dictionary{}};
  const Value& to_write = properties && properties->is_dictionary() ? *properties : empty_properties;

  if (contains(get_host_ips(), chosen)) {
    Value local;
    ProxyError error;
    if (write) {
      NLog("%@: Calling set_local_properties for %@", tag, chosen);
      // Until this computer's own write handler is there, it answers as a
      // host whose plug-in gave no reply.
      error = peer.set_local ? peer.set_local(chosen, to_write, &local) : ProxyError("UNEXPECTED_COMMAND");
    } else {
      NLog("%@: Calling get_local_properties for %@", tag, chosen);
      error = peer.get_local ? peer.get_local(chosen, &local) : ProxyError("UNEXPECTED_COMMAND");
    }
    merge_into(r, local);
    *reply = Value(std::move(r));
    return error;
  }

  if (!write && peer.registry_shortcut && use_registry && is_unprivileged(*session_id)) {
    const std::optional<Value> record = get_registered_computer_by_ip(chosen);
    const Value* cached = record ? record->get("properties") : nullptr;
    if (cached && cached->is_dictionary()) {
      r.set("properties", *cached);
      NLog("get_remote_properties: Using properties from cache for %@", chosen);
      *reply = Value(std::move(r));
      return std::nullopt;
    }
  }

  NLog("%@: Connecting to %@:%@", tag, chosen, kPeerPortText);
  Dictionary request{{"command", write ? "setLocalProperties" : "getLocalProperties"},
                     {"remoteAddress", first_host_address()}};
  if (peer.volume) request.set("name", *peer.volume);
  if (write) request.set("properties", to_write);

  try {
    KeelHubDaemonSession s;
    configure(s, peer.service, chosen, user, password, *session_id);
    s.setDeadline(deadline);
    const int probe = milliseconds_left(deadline);
    if (!answered || probe == 0 || !is_host_reachable(chosen, kPeerPort, probe)) {
      r.set("sessionStatus", "UNREACHABLE_HOST");
      contacts::note(chosen, false);
      if (!write) NError("%@: Could not reach %@:%@", tag, chosen, kPeerPortText);
    } else {
      s.authenticateInSyncMode();
      // How the session the call ends with was obtained: a password login
      // that worked, or the caller's own session ID.
      GrantedSession granted{chosen, std::nullopt, SessionGrant::kNone};
      if (s.status() == 1) {
        // A login counts only with a fresh ID: one that merely echoes the
        // caller's is no grant of a password.
        const bool fresh = s.sessionID() && s.sessionID() != *session_id;
        granted.grant = user && password && fresh      ? SessionGrant::kLogin
                        : is_unprivileged(*session_id) ? SessionGrant::kUnprivileged
                                                       : SessionGrant::kCallersSession;
      }
      std::optional<Value> answer;
      if (s.status() == 1) answer = s.sendSyncRequest(Value(request));
      const std::optional<std::string> reason = s.failureReason();
      contacts::note(chosen, answer.has_value() || KeelHubDaemonSession::didAuthenticationFail(reason));
      if (!answer) {
        if (reason) r.set("sessionStatus", *reason);
        NError("%@: %s", tag, reason.value_or(""));
      } else {
        const Value* props = answer->get("properties");
        if (write) {
          const Value* status = answer->get("status");
          if (status && status->is_number()) r.set("status", *status);
          // A peer that refused the request says why; its caller must see it.
          if (const Value* refused = answer->get("error"); refused && refused->is_string()) r.set("error", *refused);
        }
        if (props && props->is_dictionary()) r.set("properties", *props);
        if (keep_session && (write || (props && props->is_dictionary()))) {
          granted.id = s.sessionID();
          save_peer_session(fn, granted, props ? *props : Value(Dictionary{}));
        }
        if (reason) r.set("sessionStatus", *reason);
      }
      if (std::optional<std::string> now = s.sessionID()) *session_id = now;
      if (KeelHubDaemonSession::didAuthenticationFail(reason)) {
        r.erase("userName");
        if (is_user_session(*session_id)) {
          const std::string& id = **session_id;
          if (!write && id.size() <= 18) {
            NLog("%@: sessionID (%@) length (%d) < 18 for IP %@", tag, masked_session_id(id),
                 static_cast<int>(id.size()), chosen);
          }
          if (!is_user_session(restore_session_id(chosen, 0)) || restore_session_id(chosen, 0) != id) {
            // The refused ID is not the one kept for this address (the
            // caller's own, or one the peer made up): the kept one stays.
            session_id->reset();
          } else if (revoke_session_id(chosen, 0)) {
            if (peer.volume) {
              NLog("%@: Revoked %@ for %@", tag, masked_session_id(id), chosen);
            } else {
              NLog("%@: Revoked '...%@' for %@", tag, id_tail(id), chosen);
            }
            session_id->reset();
          } else if (peer.volume) {
            NError("%@: Failed revoking %@ for %@", tag, masked_session_id(id), chosen);
          } else {
            NError("%@: Failed revoking '...%@' for %@", tag, id_tail(id), chosen);
          }
        }
      }
    }
    s.deinit();
  } catch (const std::exception& e) {
    NError("%@: Exception '%s' raised", tag, e.what());
  }
  *reply = Value(std::move(r));
  return std::nullopt;
}

}  // namespace

// Affects sessions configured after the call; those already set up are not updated from here.
void set_peer_session_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds transaction) {
  g_connect_ms = connect.count();
  g_transaction_ms = transaction.count();
}

std::string first_host_address() {
  const std::vector<std::string> ips = get_host_ips();
  return ips.empty() ? std::string() : ips.front();
}

// No reply, or a reply without a string "error", gives false, because an empty optional does not
// equal the text.
bool is_normal_refresh_reply(const std::optional<Value>& reply) {
  return reply && reply->optional_string("error") == "UNEXPECTED_COMMAND";
}

ProxyError proxy_get_remote_properties(const ProxyPeer& peer, const std::string& address,
                                       const std::optional<std::string>& user_name,
                                       const std::optional<std::string>& password, bool save_to_keychain,
                                       std::optional<std::string>* session_id, Value* reply, bool use_registry) {
  return proxy_call(peer, false, address, user_name, password, save_to_keychain, session_id, nullptr, reply,
                    use_registry, peer.save_sessions);
}

ProxyError proxy_set_remote_properties(const ProxyPeer& peer, const std::string& address,
                                       const std::optional<std::string>& user_name,
                                       const std::optional<std::string>& password, bool save_to_keychain,
                                       std::optional<std::string>* session_id, const Value& properties, Value* reply) {
  return proxy_call(peer, true, address, user_name, password, save_to_keychain, session_id, &properties, reply, false,
                    false);
}

// --- the fan-out ----------------------------------------------------------------------------

namespace {

// The result for a computer that was not contacted or whose call failed. It still carries the
// console's "clientContext", so the console can match it to its entry.
Value short_result(const std::string& address, const std::optional<Value>& context) {
  Dictionary d{{"ipAddress", address}, {"type", "Tarn"}};
  if (context) d.set("clientContext", *context);
  return d;
}

// The console's entry for the computer known by address, or null.
const Value* entry_for(const Array* entries, const std::string& address, const std::string& tag) {
  // Returns the first match in list order, as a pointer into the console's array that is valid
  // while that array is. Entries without a string "ipAddress" are passed over.
  if (!entries) return nullptr;
  for (const Value& entry : *entries) {
    const std::optional<std::string> ip = entry.optional_string("ipAddress");
    if (!ip) continue;
    // The entry's own address is compared first; its other addresses are worked out from its
    // properties just when that fails.
    if (is_same_host(*ip, address, 0)) return &entry;
    const auto others = get_ip_adddresses_of_computer_from_its_properties(entry, *ip);
    if (others && is_same_host_multiple(*others, address, 0)) {
      NLog("%@: Matched %@ with its other IPs", tag, address);
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

ProxyError fan_out(const FanOut& how, const Value* entries, Value* reply) {
  const char* fn = how.write ? "set_computers_properties" : "get_computers_properties";
  const std::string tag = tag_of(fn, how.peer.volume);
  const std::vector<std::string> local = get_host_ips();
  const std::vector<std::string> addresses = how.list_computers ? how.list_computers() : std::vector<std::string>{};
  const Array* list = entries ? entries->array_if() : nullptr;
  std::vector<std::string> contacted;
  std::vector<std::shared_ptr<ProxyJob>> jobs;
  Array results;

  ThreadContainer::Lines lines;
  if (how.write || how.peer.volume) {
    lines.starting = format_literal(tag) + ": Thread %08lx for %@ is starting";
  } else {
    lines.starting = "getRemoteProperties(%@): Connecting to remote machine to get properties";
    lines.timing = "getRemoteProperties(%@): Done getting remote properties (took %.04f ms)";
  }
  const ProxyPeer peer = how.peer;
  // Which of a computer's addresses answers is found in its own worker, as
  // every probe of an unreachable one waits for its time-out: in the caller
  // those waits would add up, one computer after the other. The proxy call
  // makes the choice itself when its peer does.
  const bool choose = (!how.write || how.choose_nic_before_write) && !peer.choose_nic;
  const std::string volume = how.peer.volume.value_or("");
  auto address_for = [choose, volume, fn](const ProxyJob& job) {
    if (!choose) return job.ipAddress;
    std::string chosen = most_likely_reachable_nic_for_ip(job.ipAddress);
    NLog("%s(%@): [v2] Using %@ to reach %@", fn, volume, chosen, job.ipAddress);
    return chosen;
  };
  // The workers keep the sessions they are granted, as only they know
  // where and how each was granted.
  ThreadContainer::Call call;
  if (how.write) {
    call = [peer, address_for](const ProxyJob& job, std::optional<std::string>* session_id, Value* out) {
      const Value to_write = job.properties.value_or(Value(Dictionary{}));
      ProxyError e = proxy_call(peer, true, address_for(job), job.userName, job.password, job.shouldSaveToKeychain,
                                session_id, &to_write, out, false, true);
      return !e && out->is_dictionary();
    };
  } else {
    call = [peer, address_for](const ProxyJob& job, std::optional<std::string>* session_id, Value* out) {
      ProxyError e = proxy_call(peer, false, address_for(job), job.userName, job.password, job.shouldSaveToKeychain,
                                session_id, nullptr, out, true, true);
      return !e && out->is_dictionary();
    };
  }
  // Every call ends by its own deadline; the wait for all of them ends a
  // margin after the last one could.
  const auto wait_until = keelhub::PeerClock::now() + keelhub::peer_call_timeout() + kFanOutMargin;

  // Which addresses are one computer, from the session files read once for
  // the whole list.
  const bool skip_alternates = !how.write && how.skip_alternate_nics;
  const ProxiedSessionFiles session_files = skip_alternates ? ProxiedSessionFiles::read() : ProxiedSessionFiles();
  for (const std::string& address : addresses) {
    if (skip_alternates) {
      const std::optional<std::string> alternate = session_files.alternate_in(address, contacted);
      NLog("%s: *DEBUG* XXX alternate_nic of %@ in %@ = %@", fn, address, strings_value(contacted), alternate);
      if (alternate) {
        NLog("%s: *DEBUG* We have already contacted %@ which we believe is an alternate NIC of %@, skipping", fn,
             *alternate, address);
        continue;
      }
    }
    const Value* entry = entry_for(list, address, tag);
    std::optional<std::string> user, password, session;
    std::optional<Value> context;
    bool save = false;
    if (entry) {
      user = entry->optional_string("userName");
      password = entry->optional_string("password");
      save = plist::truth_of(entry->get("shouldSaveToKeychain"));
      if (const Value* c = entry->get("clientContext"); c && c->is_dictionary()) context = *c;
      session = entry->optional_string("sessionID");
      if (session && session->empty()) session.reset();
    }
    if (user && !user->empty()) {
      NLog("%@: Use \"%@\" to contact %@", tag, *user, address);
    } else if (session) {
      // the entry's own session ID
    } else if (std::optional<std::string> saved = restore_session_id(address, 0)) {
      session = std::move(saved);
      NLog("%@: Use '...%@' to contact %@", tag, id_tail(session), address);
    } else {
      const std::optional<Value> record = get_registered_computer_by_ip(address);
      const std::optional<std::string> name = record ? record->optional_string("ServiceName") : std::nullopt;
      session = name ? get_sessionid_from_registered_name(*name) : std::nullopt;
      if (session) {
        NLog("%@: Use '%@' to contact %@", tag, *session, address);
      } else {
        NError("%@: No credentials to contact %@", tag, address);
        if (!contains(local, address)) {
          results.push_back(short_result(address, context));
          continue;
        }
      }
    }

    auto job = std::make_shared<ProxyJob>();
    job->ipAddress = address;
    if (!how.write) {
      // Any address of the computer tells its other ones apart (they share
      // its proxied session), the one that answers as well as this one.
      NLog("%s: *DEBUG* XXX Adding %@ to list of contacted IPs", fn, address);
      contacted.push_back(address);
    } else {
      const Value* props = entry ? entry->get("properties") : nullptr;
      if (props && props->is_dictionary()) {
        job->properties = *props;
      } else {
        if (how.log_missing_properties) NError("%@: No properties to send to %@", tag, address);
        job->properties = Value(Dictionary{});
      }
    }
    job->userName = user;
    job->password = password;
    job->shouldSaveToKeychain = save;
    job->sessionID = session;
    job->clientContext = context;
    job->name = how.peer.volume;
    jobs.push_back(job);
    ThreadContainer::detachJob(job, call, lines);
  }

  for (const std::shared_ptr<ProxyJob>& job : jobs) {
    ThreadContainer::Results done = ThreadContainer::collect(*job, wait_until);
    if (done.timedOut) {
      NError("%@: Thread for %@ did not complete in time", tag, job->ipAddress);
      results.push_back(short_result(job->ipAddress, job->clientContext));
      continue;
    }
    // The worker kept the session where it was granted; say so.
    const std::string* used = done.outComputer ? done.outComputer->get_string("ipAddress") : nullptr;
    if (used && is_user_session(done.sessionID) && done.sessionID != job->sessionID && !contains(local, *used) &&
        restore_session_id(*used, 0) == done.sessionID) {
      NLog("%@: Saved '...%@' session ID for %@ %@", tag, id_tail(done.sessionID),
           strings_value(all_previously_known_ips_for_machine_with_ip(*used)), "");
    }
    NLog("%@: Thread for %@ has completed", tag, job->ipAddress);
    if (done.outComputer && done.outComputer->is_dictionary()) {
      Value result = std::move(*done.outComputer);
      if (job->clientContext) result.dict_if()->set("clientContext", *job->clientContext);
      results.push_back(std::move(result));
    } else {
      results.push_back(short_result(job->ipAddress, job->clientContext));
    }
  }
  jobs.clear();
  if (how.check) how.check(results, local);
  *reply = Value(Dictionary{{"computers", Value(std::move(results))}});
  return std::nullopt;
}

}  // namespace talmo
