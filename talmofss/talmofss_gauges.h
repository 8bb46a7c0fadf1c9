// The SAN plug-in's gauges for keelhubd's /metrics page, published on every
// idle call under the source "keelhub_talmofss" (keelhub/gauges.h). The
// names are stable; docs/ADMIN.md lists them and docs/alerts.yml alerts on
// them.
//
//   vorn_volume_running{volume}            1 when an FSM of the volume is active, else 0
//   vorn_volume_stopped{volume}            1 when none is active or in standby, else 0
//   vorn_volume_standby_fsms{volume}       FSMs of the volume in standby
//   vorn_volume_size_bytes{volume}         total size, from the FSM active here
//   vorn_volume_free_bytes{volume}         free space, from the FSM active here
//   vorn_computer_reachable{address,computer}
//                                          1 when the last call to the computer's host
//                                          daemon was answered, 0 when it was not
//   vorn_computer_last_answer_age_seconds{address,computer}
//                                          seconds since the computer last answered
//   vorn_computer_polled{address,computer} 1 when this computer calls the computer's host
//                                          daemon every 1800 seconds (it keeps a proxy
//                                          session for it and is no client), else 0:
//                                          only then does a growing age mean silence
//   vorn_registry_computers                computers in the registry, this one included
//   vorn_notification_failing_messages{condition}
//                                          messages that reached nobody and wait to be
//                                          tried again
//
// Volumes are those configured on this computer, as the name servers list
// their FSMs; without a connection to the port mapper there are no volume
// lines at all (not zeros). Sizes come only from an FSM active on this
// computer, so the pass never waits for another computer's FSM; the
// controller that serves a volume exports its sizes. Computers are the registry's other than this
// one. Nothing here calls a peer: a computer's lines come from the calls the
// plug-in made anyway (discovery, console requests and fan-outs, the session
// refresh every 1800 seconds; talmo_peer_contacts.h), and a computer with no
// call recorded has no lines but vorn_computer_polled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/talmo_brov_volumes.h"
#include "common/talmo_peer_contacts.h"
#include "keelhub/context.h"
#include "keelhub/gauges.h"
#include "platform/plist/value.h"

namespace talmofss {

inline constexpr const char kGaugeSource[] = "keelhub_talmofss";

struct VolumeFigures {
  std::string name;
  FsmCounts fsms;
  std::optional<std::uint64_t> size;  // bytes
  std::optional<std::uint64_t> free;  // bytes
};

struct ComputerFigures {
  std::string address;
  std::string name;  // "" when its properties do not say
  talmo::contacts::Contact contact;
  bool polled = false;  // called every 1800 seconds
};

struct SanFigures {
  double now = 0;  // seconds since 1970
  std::vector<VolumeFigures> volumes;
  std::vector<ComputerFigures> computers;
  std::size_t registry_size = 0;
  std::map<std::string, int> failing_notifications;
};

// The figures of the volumes named in counts, in name order, with the
// sizes of those whose statistics (an FSM's "VolumeStats") are given and
// carry a "TotalSize" greater than 0.
std::vector<VolumeFigures> volume_figures(const std::map<std::string, FsmCounts>& counts,
                                          const std::map<std::string, plist::Value>& statistics);
// The figures of the registry's records whose addresses are not among own;
// polled where one of its addresses is among polled_addresses (those the
// session refresh calls).
std::vector<ComputerFigures> computer_figures(const plist::Array& registry, const std::vector<std::string>& own,
                                              const std::vector<std::string>& polled_addresses = {});

// The families for these figures.
std::vector<keelhub::gauges::Family> san_gauge_families(const SanFigures& figures);

// Measures and publishes; always succeeds (a figure that cannot be measured
// has no line).
void publish_san_gauges(keelhub::Context* context);

// vorn_notification_failing_messages as this process last published it:
// {condition: count}, an empty dictionary before the first idle call has.
// Request calls, which get no context, read the figures this way.
plist::Value published_failing_notifications();

}  // namespace talmofss
