// Volume state and its control across the controllers.
#include "talmovol/talmovol_settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "common/VolumeManager.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/talmo_statuses.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"

namespace talmovol {

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Returned by both handlers as their Error when no connection opens, so the caller gets no state
// dictionary then; failed controls are reported inside the reply as "status" instead.
constexpr const char* kBrovConnection = "BROV_CONNECTION_ERR";
// Upper bound on the polls after a stop, one second apart. Running out of them is not an error:
// the status stays as it was and a restart goes on to its start half.
constexpr int kStopWaitSeconds = 10;

// Closes a name-service connection on every way out.
class Connection {
 public:
  Connection() : handle_(volume_control().open_connection()) {}
  ~Connection() {
    if (handle_ >= 0) volume_control().close_connection(handle_);
  }
  // A copy would hold the same handle and close it a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int handle() const { return handle_; }
  bool ok() const { return handle_ >= 0; }

 private:
  int handle_;
};

// The dictionary a reply-only slot gives, or an empty one.
Value dictionary_from(const std::function<Error(const std::string&, Value*)>& source, const std::string& volume) {
  // Log paths and history keys are extras of the detailed state: an unset slot, a returned error,
  // an exception or a reply of another type becomes an empty dictionary, so none of them fails the
  // whole reply.
  if (!source) return Dictionary{};
  Value reply;
  try {
    if (source(volume, &reply) || !reply.is_dictionary()) return Dictionary{};
  } catch (const std::exception&) {
    return Dictionary{};
  }
  return reply;
}

// The lines of the name-server list, empty ones left out, none trimmed.
std::vector<std::string> name_server_lines() {
  std::string text;
  std::vector<std::string> lines;
  // An unreadable file gives the same empty list as an empty one: a stop then reaches only the
  // volume's Host, and a start sends no standby request.
  if (!platform::read_whole_file(vorn::config_file("fsnameservers"), &text)) return lines;
  std::size_t start = 0;
  // Each round moves start past the newline it found, or past the end of the text when there is
  // none, which ends the loop. "a\n\nb" gives "a" and "b"; the empty stretch between the newlines
  // fails the end > start test.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every IPv4 address of a host name (a dotted address gives itself).
std::set<std::string> addresses_of_host(const std::string& host) {
  std::set<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve gives an empty set, so no line of the name-server list is then
  // recognised as the primary.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.insert(text);
  }
  freeaddrinfo(found);
  return out;
}

// Keeps the earliest failure of a run of controls: results 0, 5, 0, 7 leave 5. Later controls
// still run; only their status is dropped.
void keep_first(int* status, int result) {
  if (*status == 0) *status = result;
}

// The name of a request, checked once: the controls take only a checked
// one. A name that cannot be a volume's is never being grown, and each
// control refuses it with its failure status.
class RequestedVolume {
 public:
  explicit RequestedVolume(const std::string& text) : text_(text), name_(VolumeName::from(text)) {}

  bool being_updated(Value* progress, Value* error) const {
    // Callers may read both outputs after either branch; a name that failed the check reports 100
    // percent and error 0.
    if (name_) return volume_control().being_updated(*name_, progress, error);
    *progress = Value(100.0);
    *error = Value(0);
    return false;
  }
  int stop_on_ip(const std::string& ip) const {
    if (!refused("stop_volume_on_specific_ip")) return volume_control().stop_on_ip(*name_, ip);
    return kStatusVolumeNotStopped;
  }
  int standby_by_host(const Value& host, const std::string& ip) const {
    if (!refused("standby_volume_by_host")) return volume_control().standby_by_host(*name_, host, ip);
    return kStatusVolumeNotStarted;
  }
  int activate_by_host(const std::string& ip) const {
    if (!refused("activate_volume_by_host")) return volume_control().activate_by_host(*name_, ip);
    return kStatusVolumeNotStarted;
  }

 private:
  // With name_ set the second check is skipped. The controls dereference name_ as soon as this
  // returns false, so they rely on VolumeName::checked rejecting whatever VolumeName::from
  // rejected.
  bool refused(const char* control) const { return !name_ && !VolumeName::checked(control, text_); }

  // A reference, not a copy: the string given to the constructor has to outlive this object.
  const std::string& text_;
  std::optional<VolumeName> name_;
};

}  // namespace

// Built on the first call and shared from then on. The reference is mutable, so a replaced
// function takes effect for all later calls, including the close in ~Connection; replace
// open_connection and close_connection together.
VolumeControl& volume_control() {
  static VolumeControl control{
      .open_connection = [] { return open_fs_connection(); },
      .close_connection = [](int handle) { close_fs_connection(handle); },
      .state_of_volume = [](int handle, const std::string& v) { return state_of_volume(handle, v); },
      .volume_named = [](int handle, const std::string& v) { return get_fsmvol_named(handle, v); },
      .being_updated = [](const VolumeName& v, Value* progress,
                          Value* error) { return is_volume_being_updated(v, progress, error); },
      .stop_on_ip = [](const VolumeName& v, const std::string& ip) { return stop_volume_on_specific_ip(v, ip); },
      .standby_by_host = [](const VolumeName& v, const Value& host,
                            const std::string& ip) { return standby_volume_by_host(v, host, ip, false); },
      .activate_by_host = [](const VolumeName& v, const std::string& ip) { return activate_volume_by_host(v, ip); },
      .host_ips = [] { return get_host_ips(); },
      .addresses_of_host = addresses_of_host,
  };
  return control;
}

Error get_service_state(const std::string& volume, Value* reply, const Value* variant) {
  constexpr const char* fn = "get_service_state";
  Connection connection;
  if (!connection.ok()) return std::string(kBrovConnection);
  const VolumeControl& c = volume_control();
  // Only the active state counts here; a volume in standby is "STOPPED" in the short reply.
  const bool enabled = c.state_of_volume(connection.handle(), volume) == STATE_ACTIVE;
  Value progress, error_status;
  // In the detailed reply a running update shows as "setStateVersion" 0, otherwise 1. Progress and
  // error status that are not numbers are replaced there by 100.0 and 0.0.
  const bool updating = RequestedVolume(volume).being_updated(&progress, &error_status);
  const std::string* text = variant ? variant->string_if() : nullptr;
  // A null variant, one that is not a string, or another text gets the short reply. Only the
  // prefix is compared, so text after "withDetails" makes no difference.
  if (text == nullptr || !text->starts_with("withDetails")) {
    *reply = Dictionary{{"state", enabled ? "RUNNING" : "STOPPED"}};
    return std::nullopt;
  }
  const std::optional<Value> info = c.volume_named(connection.handle(), volume);
  // Points into info, which therefore has to stay alive and unchanged while stats is in use.
  const Value* stats = info ? info->get("VolumeStats") : nullptr;
  const std::optional<std::string> host = stats ? stats->optional_string("Host") : std::nullopt;
  // A non-empty Host is enough to count as running, so the detailed reply can say "RUNNING" where
  // the short one, going by the active state alone, says "STOPPED".
  const bool running = enabled || (host && !host->empty());
  const std::optional<std::string> address = stats ? stats->optional_string("IPAddress") : std::nullopt;
  std::string computer_name;
  // The registered computer name is preferred and Host is the fallback. Without an address no
  // lookup is made, and both "hostIPAddress" and "hostComputerName" stay empty.
  if (address) {
    const std::optional<Value> computer = get_registered_computer_by_ip(*address);
    const Value* properties = computer ? computer->get("properties") : nullptr;
    computer_name = properties ? properties->string_at("computerName") : std::string();
    if (computer_name.empty() && host) {
      NLog("%s: Using %@ as host of %@ because we couldn't find the computer name for %@", fn, *host, volume, *address);
      computer_name = *host;
    }
  } else {
    NLog("%s: Could not find active IP address for %@, perhaps it is not running", fn, volume);
  }
  const Handlers& h = handlers();
  *reply = Dictionary{
      {"state", running ? "RUNNING" : "STOPPED"},
      {"updateProgressStatus", progress.is_number() ? progress : Value(100.0)},
      {"updateErrorStatus", error_status.is_number() ? error_status : Value(0.0)},
      {"volumeInfo", info && info->is_dictionary() ? *info : Value(Dictionary{})},
      {"logPaths", dictionary_from(h.get_log_paths, volume)},
      {"historyKeys", dictionary_from(h.get_named_history_keys, volume)},
      {"hostIPAddress", address.value_or("")},
      {"hostComputerName", computer_name},
      {"setStateVersion", updating ? 0 : 1},
  };
  return std::nullopt;
}

// Refuses during an update, then runs the stop half, the start half or, for a restart, both in
// that order, and answers with the state read afterwards. A failing control does not end the
// sequence.
Error set_service_state(const std::string& volume, ServiceMode mode, Value* reply, const Value* variant) {
  constexpr const char* fn = "set_service_state";
  *reply = Value();
  // Reads the state afresh through get_service_state, on a connection of its own, so the reply
  // shows the volume after the controls ran. When that read fails, its error is returned and reply
  // keeps the empty value set above.
  auto state_with_status = [&](int status) -> Error {
    Value state;
    if (Error error = get_service_state(volume, &state, variant)) return error;
    if (!state.is_dictionary()) return std::string("CANNOT_MALLOC_ERR");
    state.dict_if()->set("status", status);
    *reply = std::move(state);
    return std::nullopt;
  };
  const VolumeControl& c = volume_control();
  const RequestedVolume requested(volume);
  Value progress, error_status;
  // Checked before any control is sent. The refusal is an ordinary state reply whose "status" is
  // kStatusConfigurationUpdateRunning, not an Error.
  if (requested.being_updated(&progress, &error_status)) {
    NError("%s(%@): Unsafe to change state since kzupdatefs is still running", fn, volume);
    return state_with_status(kStatusConfigurationUpdateRunning);
  }
  NLog("%s(%@): Enter with state %d", fn, volume, static_cast<int>(mode));
  Connection connection;
  if (!connection.ok()) return std::string(kBrovConnection);
  const bool stop = mode == ServiceMode::Stop || mode == ServiceMode::Restart;
  const bool start = mode == ServiceMode::Start || mode == ServiceMode::Restart;
  int status = 0;
  const std::vector<std::string> controllers = name_server_lines();

  if (stop) {
    NLog("%s(%@): Attempting to stop volume", fn, volume);
    // Read before the first stop, while the volume dictionary can still name the controller that
    // runs the volume.
    const std::optional<Value> info = c.volume_named(connection.handle(), volume);
    const Value* stats = info ? info->get("VolumeStats") : nullptr;
    std::optional<std::string> primary = stats ? stats->optional_string("Host") : std::nullopt;
    NLog("%s(%@): %@ is our primary target to eventually stop", fn, volume, primary);
    // Host is resolved because the list is matched by text: a line is recognised as the primary
    // only if it is written as one of these dotted addresses.
    const std::set<std::string> primary_addresses = primary ? c.addresses_of_host(*primary) : std::set<std::string>{};
    for (const std::string& line : controllers) {
      // The primary is put off until the standbys have had their stop. With lines A, B, C and B
      // the primary, the stops go to A, C, B. From here on primary holds the list's spelling
      // instead of the Host name.
      if (primary_addresses.count(line) != 0) {
        NLog("%s(%@): Skipping the stop on host %@, as it is the primary", fn, volume, line);
        primary = line;
        continue;
      }
      NLog("%s(%@): Stopping volume on host %@", fn, volume, line);
      const int result = requested.stop_on_ip(line);
      NLog("%s(%@): Stop volume by host %@ gave status %d", fn, volume, line, result);
      keep_first(&status, result);
    }
    // A Host that matched no line is stopped under its own name. Without a Host there is no last
    // stop, as the loop has already covered every line.
    if (primary) {
      NLog("%s(%@): Now that we've stopped the standbys, we will stop on %@", fn, volume, *primary);
      const int result = requested.stop_on_ip(*primary);
      NLog("%s(%@): Stop volume by primary host %@ gave status %d", fn, volume, *primary, result);
      keep_first(&status, result);
    }
    // The stop requests may return before the FSMs are gone, so poll until the volume is down; a
    // restart would otherwise send its standby requests too early. The state is tested before each
    // sleep, so a volume already down costs no wait.
    for (int wait = 0; wait < kStopWaitSeconds; ++wait) {
      if (c.state_of_volume(connection.handle(), volume) == STATE_DOWN) break;
      platform::clock().sleep_for(std::chrono::seconds(1));
    }
  }

  if (start) {
    const std::vector<std::string> own = c.host_ips();
    std::string target;
    Array own_addresses;
    for (const std::string& ip : own) own_addresses.emplace_back(ip);
    // The order of the list decides, not that of the computer's own addresses: with lines A, B, C
    // and own addresses C, B the target is B.
    for (const std::string& line : controllers) {
      if (std::find(own.begin(), own.end(), line) != own.end()) {
        target = line;
        break;
      }
    }
    // Every listed controller, this computer included, is asked for a standby FSM before the
    // single activation below. The activation is tried even when some of these requests fail.
    for (const std::string& line : controllers) {
      const int result = requested.standby_by_host(Value(own_addresses), line);
      NLog("%s(%@): Standby volume by host %@ gave status %d", fn, volume, line, result);
      keep_first(&status, result);
    }
    const int result = requested.activate_by_host(target);
    NLog("%s(%@): Activate volume by primary host %@ gave status %d", fn, volume, target, result);
    keep_first(&status, result);
  }

  NLog("%s(%@): Status from start/stop is %d", fn, volume, status);
  // "status" is the first failure of the controls, while "state" is what the volume reports now,
  // so a non-zero status can come with "RUNNING".
  return state_with_status(status);
}

namespace {
// The template argument spells out the handler's signature, so a change to get_service_state or
// set_service_state has to be repeated in its registration.
const Registration<Error(const std::string&, Value*, const Value*)> registered_get(&Handlers::get_service_state,
                                                                                   get_service_state);
const Registration<Error(const std::string&, ServiceMode, Value*, const Value*)> registered_set(
    &Handlers::set_service_state, set_service_state);
}  // namespace

}  // namespace talmovol
