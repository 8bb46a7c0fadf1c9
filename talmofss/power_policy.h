// The system sleep policy of the SAN plug-in, over systemd-logind (sd-bus):
// a controller keeps the system from sleeping by holding a "sleep:idle"
// block inhibitor; a client holds none. The will-sleep notice
// (PrepareForSleep), which cannot be refused, is logged on a controller.
//
//   start()            -> registered (bus open, logind present, notice watched);
//                      no bus or no logind: the one plain line kNoLogindLine
//                      and no sleep control; logind refusing the watch:
//                      "WARNING: IORegisterForSystemPower failed!" (an error)
//   apply_role(role)   -> takes or drops the inhibitor when the role's decision
//                      changes (logged once per change)
//
// The bus is reached as the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured,
// so tests run a private bus with a stand-in logind).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/run_loop.h"

namespace talmofss {

inline constexpr const char* kNoLogindLine = "PowerPolicy: no logind on this computer, so no sleep control";

class PowerPolicy {
 public:
  PowerPolicy() = default;
  ~PowerPolicy();
  PowerPolicy(const PowerPolicy&) = delete;
  PowerPolicy& operator=(const PowerPolicy&) = delete;

  // Registers with logind and watches the will-sleep notice on `loop`.
  // Returns false (after logging why) when there is no logind.
  bool start(platform::RunLoop& loop);
  bool registered() const;

  // Applies the policy for this computer's role ("CONTROLLER" refuses sleep).
  void apply_role(const std::string& role);

  // Whether the inhibitor is held now.
  bool inhibiting() const;

  // Handles the will-sleep notice (going_to_sleep false is the wake-up).
  void on_prepare_for_sleep(bool going_to_sleep);
  // How many notices (either way) have been handled.
  int sleep_notices() const;

 private:
  static int prepare_for_sleep_signal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void process_bus();
  void release_inhibitor();

  mutable std::recursive_mutex mutex_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  platform::RunLoop::Registration source_;
  int inhibitor_fd_ = -1;
  int notices_ = 0;
  enum class Decision { Unknown, Refuse, Allow } decision_ = Decision::Unknown;
};

}  // namespace talmofss
