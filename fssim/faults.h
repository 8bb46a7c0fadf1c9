// Fault switches of one simulated computer: a text file under its root,
// <root>/var/fssim/faults, one switch a line:
//
//   NAME [VALUE...] [types=N,N,...]
//
// '#' starts a comment. "types=" limits a daemon switch to the listed port
// mapper message types or FSM request codes. The daemons read the file at
// every request, the tools when they start, so switches take effect at once.
// Switches:
//   auth_refuse                  type 19 answered with status 1
//   auth_bad_signature           the port mapper's answer block carries a wrong signature
//   pm_delay_ms MS               port mapper replies wait MS milliseconds
//   fsm_delay_ms MS              FSM replies wait MS milliseconds
//   pm_drop_mid_reply            half a port mapper reply, then the connection closes
//   fsm_drop_mid_reply           half an FSM reply, then the connection closes
//   pm_short_reply BYTES         only BYTES of a port mapper reply, then the connection closes
//   fsm_short_reply BYTES        only BYTES of an FSM reply, then the connection closes
//   pm_oversized_reply BYTES     port mapper replies padded to BYTES (framed: the header states BYTES)
//   fsm_oversized_reply BYTES    FSM replies padded to BYTES, the header stating BYTES
//   refuse_type23                disk list type 23 refused with error flag 255, code 1
//   no_sg18                      volume status lacks bit 12; request code 18 is refused
//   hide_luns                    this computer sees no LUN
//   fail_TOOL STATUS [MESSAGE]   TOOL (kzversions, kzlabel, kzmkfs, kzupdatefs, kzmkdir,
//                                mount, diskutil) prints MESSAGE and exits STATUS, doing nothing
//   kzupdatefs_step_ms MS        pause between the updater's progress steps
//   refuse_stop                  stops answered "no FSM found"; the FSM keeps running
//   refuse_activate COUNT        the first COUNT activations this port mapper gets while
//                                the switch is set answered "no FSM found"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fssim {

struct Fault {
  std::string name;
  std::vector<std::string> values;
  std::vector<long> types;  // empty: every type
};

class Faults {
 public:
  // A missing or unreadable file gives no switches.
  static Faults load(const std::string& path);
  static Faults parse(std::string_view text);
  static std::string path_for_root(const std::string& root);

  // The switch, when set and (with a type given) not limited to other types.
  const Fault* find(std::string_view name, long type = -1) const;
  bool has(std::string_view name, long type = -1) const { return find(name, type) != nullptr; }
  // The switch's first value as a number; none when unset or not a number.
  std::optional<long> number(std::string_view name, long type = -1) const;

  const std::vector<Fault>& all() const { return faults_; }

 private:
  std::vector<Fault> faults_;
};

// Sends a daemon's reply on fd as the switches of `prefix` ("pm" or "fsm")
// for this message type say: delayed, cut short, dropped half-way or padded.
// Returns false when the connection must be closed afterwards (or a write
// failed). `framed` replies keep a truthful header when padded.
bool deliver_reply(int fd, std::vector<std::uint8_t> reply, const Faults& faults, std::string_view prefix, long type,
                   bool framed);

}  // namespace fssim
