// libkeelhubcommon: the host library every deliverable links. Users and
// rights, the host's per-plug-in lock, addresses and reachability, session
// IDs, dictionary helpers and task launching; the history store
// (keelhub/history.h), log tails (keelhub/tail.h) and the directory search
// (keelhub/directory.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelhub/context.h"
#include "keelhub/directory.h"
#include "keelhub/history.h"
#include "keelhub/tail.h"
#include "platform/plist/value.h"

// --- users and rights ------------------------------------------------------

// The user of the request ("" when none).
std::string do_get_user(keelhub::Context* context, void* unused1, void* unused2);
// True when user is a member of group (NSS, or the host's users file).
bool does_user_belong_to_group(const std::string& user, const std::string& group);
// The plug-ins ask for the group "admin"; the host answers for the group an
// installation names for its administrators (keelhubd --admin-group,
// default "admin").
void set_administrators_group(const std::string& group);
std::string administrators_group();
// Releases the host's lock for the calling plug-in (once; later calls do
// nothing). Returns 0.
int set_and_unlock_context(int* lock_fd, keelhub::Context** context);

// --- addresses -------------------------------------------------------------

// This computer's IPv4 addresses (loopback excluded), in interface order.
std::vector<std::string> get_host_ips();
// Interface records {"ipAddress", "name", "isPrimaryIPv4Interface" ("YES"/"NO")}.
plist::Array get_interfaces_info(int flags);
// Whether a TCP connection to address:port is accepted within milliseconds.
bool is_host_reachable(const std::string& address, int port, int milliseconds);
// Whether two names or addresses designate one computer. This computer's
// own addresses are kept between calls: read again after
// refresh_local_addresses() (the network watcher calls it on every change)
// or once they are ten seconds old.
bool is_same_host(const std::string& a, const std::string& b, int flags);
bool is_same_host_multiple(const std::vector<std::string>& addresses, const std::string& b, int flags);
void refresh_local_addresses();
std::optional<std::string> first_ipv4_address_of_host(const std::string& host);
bool is_ipv4_address(const std::string& text);

// --- sessions ---------------------------------------------------------------

// Proxied session IDs kept per peer address under /var/keelhubd/proxied_sessions/.
bool save_session_id_multiple(const std::vector<std::string>& addresses, const std::string& session_id, int flags);
std::optional<std::string> restore_session_id(const std::string& address, int flags);
// The port of other computers' keelhubd: 311, or KEELHUB_PEER_PORT where
// tests run peers on unprivileged ports.
int peer_keelhubd_port();
// Revokes the ID saved for address on the peer (or finds it unknown there)
// and forgets it; false when the peer could not be asked or refused. The
// peer is asked at peer_keelhubd_port().
bool revoke_session_id(const std::string& address, int flags);
// Whether candidate and proven are one computer: candidate answers TLS on
// port with the certificate pinned for proven at that port. candidate is
// then pinned with it when it had no pin. Takes at most 3 s to connect and
// 3 s for TLS, less under a PeerCallDeadline; false when no pin is kept for
// proven, or on any doubt.
bool is_same_pinned_computer(const std::string& candidate, const std::string& proven, int port);
// Takes fingerprint (a certificate's SHA-256, 64 lower-case hex digits, as
// another member saw it at address) as the pin of address at port when it
// has none yet; true when the pin kept is now that fingerprint, false when
// another one is pinned there or nothing could be kept.
bool adopt_certificate_pin(const std::string& address, int port, const std::string& fingerprint);
// A new "nobody@<token>" session, accepted by this host for unprivileged reads.
std::string generate_unprivileged_session_id(int flags);

// --- dictionaries -----------------------------------------------------------

plist::Value add_key_value_to_dict(const plist::Value& dict, plist::Value value, const std::string& key);
plist::Value remove_key_from_dict(const plist::Value& dict, const std::string& key);
plist::Value deepMutableCopy(const plist::Value& value);
// Merges changes into target: dictionaries key by key (recursively); arrays
// of dictionaries item by item, matched by "_id_"; items with "_newid_" are
// added, items with "_obsoleteid_" removed; other values replace.
void updateWithDictionary(plist::Value& target, const plist::Value& changes);

// --- tasks -------------------------------------------------------------------

// Runs path with arguments (argv[0] is path; never through a shell), waits,
// captures standard output and error (either pointer may be null). Returns
// the exit status, or -1 when the program could not be run or died by a signal.
int launch_task(const std::string& path, const std::vector<std::string>& arguments, std::string* output,
                std::string* error);
// As launch_task, with `input` on standard input and exactly `environment`
// as the program's environment.
int launch_task_with_input_and_environment(const std::string& path, const std::vector<std::string>& arguments,
                                           const std::string& input,
                                           const std::map<std::string, std::string>& environment, std::string* output,
                                           std::string* error);
// Process ID of a running process whose name (comm) is `name`, or -1. The
// pid file /var/run/<name>.pid decides when it holds a pid: that process,
// if it runs under that name (a stale file or a reused pid gives -1). Only
// without a usable pid file are the running processes scanned.
int ec_pid_for_process_named(const std::string& name);
// The same with the pid file given ("" scans at once).
int pid_for_process_named(const std::string& name, const std::string& pid_file);
// What the pid file alone says: the pid when that process runs under name,
// -1 when it is gone or the pid is now another program's; none when the
// file is missing or holds no usable pid.
std::optional<int> pid_from_pid_file(const std::string& name, const std::string& pid_file);
