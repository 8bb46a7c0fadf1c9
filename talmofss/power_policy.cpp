// The sleep policy over systemd-logind. On the platform the plug-in was first
// written for, the system asked before every idle sleep and a controller
// refused each time; logind has no such question, so a controller holds a
// block inhibitor for as long as it is a controller instead.
#include "talmofss/power_policy.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>

#include "common/talmo_logging.h"

namespace talmofss {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// A stuck bus must not hold the host's main thread for long.
constexpr uint64_t kCallTimeoutMicroseconds = uint64_t{5} * 1000 * 1000;

}  // namespace

PowerPolicy::~PowerPolicy() {
  std::lock_guard lock(mutex_);
  source_.reset();
  release_inhibitor();
  if (match_) sd_bus_slot_unref(match_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

bool PowerPolicy::start(platform::RunLoop& loop) {
  std::lock_guard lock(mutex_);
  sd_bus* bus = nullptr;
  bool ok = sd_bus_open_system(&bus) >= 0;
  bool logind = false;
  if (ok) {
    sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
    // logind must be there to be asked; the bus alone is not enough.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    ok = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner", &error, &reply, "s", kLogind) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    logind = ok;
  }
  if (ok) {
    ok = sd_bus_match_signal(bus, &match_, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                             &PowerPolicy::prepare_for_sleep_signal, this) >= 0;
  }
  if (!ok) {
    if (bus) sd_bus_flush_close_unref(bus);
    match_ = nullptr;
    // A computer without logind (a container, a build machine) is no fault:
    // one plain line says so. A logind that refuses is one.
    if (logind) {
      NError("WARNING: IORegisterForSystemPower failed!");
    } else {
      talmo::logging::write_trace(kNoLogindLine);
    }
    return false;
  }
  bus_ = bus;
  source_ = loop.add_fd_source(sd_bus_get_fd(bus_), [this] { process_bus(); });
  return true;
}

bool PowerPolicy::registered() const {
  std::lock_guard lock(mutex_);
  return bus_ != nullptr;
}

bool PowerPolicy::inhibiting() const {
  std::lock_guard lock(mutex_);
  return inhibitor_fd_ >= 0;
}

int PowerPolicy::sleep_notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void PowerPolicy::process_bus() {
  // sd-bus is not thread-safe: the lock serialises every use of the bus (the
  // signal handler, called from in here, takes it again).
  std::lock_guard lock(mutex_);
  if (!bus_) return;
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

void PowerPolicy::release_inhibitor() {
  if (inhibitor_fd_ >= 0) close(inhibitor_fd_);
  inhibitor_fd_ = -1;
}

void PowerPolicy::apply_role(const std::string& role) {
  std::lock_guard lock(mutex_);
  if (!bus_) return;  // no registration, no sleep control
  const Decision wanted = role == "CONTROLLER" ? Decision::Refuse : Decision::Allow;
  if (wanted == decision_) return;
  decision_ = wanted;
  if (wanted == Decision::Allow) {
    NLog("Allowing system idle sleep on Client.");
    release_inhibitor();
    return;
  }
  NLog("Cancelling system idle sleep on Controller.");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus_, kLogind, kLogindPath, kLogindManager, "Inhibit", &error, &reply, "ssss", "sleep:idle",
                         "keelhubd", "Vorn metadata controller", "block") >= 0 &&
      sd_bus_message_read(reply, "h", &fd) >= 0) {
    // The descriptor belongs to the message; keep a copy of our own.
    inhibitor_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (inhibitor_fd_ < 0) NLog("WARNING: Unable to cancel system idle sleep on Controller!");
}

void PowerPolicy::on_prepare_for_sleep(bool going_to_sleep) {
  bool controller;
  {
    std::lock_guard lock(mutex_);
    controller = decision_ == Decision::Refuse;
    ++notices_;
  }
  // Only the notice before sleeping matters; nothing needs acknowledging, as
  // no delay inhibitor is held.
  if (going_to_sleep && controller) NError("WARNING: Controller system is about to sleep!");
}

int PowerPolicy::prepare_for_sleep_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int going_to_sleep = 0;
  if (sd_bus_message_read(m, "b", &going_to_sleep) < 0) return 0;  // a malformed signal is ignored
  static_cast<PowerPolicy*>(userdata)->on_prepare_for_sleep(going_to_sleep != 0);
  return 0;
}

}  // namespace talmofss
