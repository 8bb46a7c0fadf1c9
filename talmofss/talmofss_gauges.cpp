// The SAN plug-in's gauges (see the header).
#include "talmofss/talmofss_gauges.h"

#include <algorithm>
#include <chrono>

#include "common/CacheVendor.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_common.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "talmofss/talmofss_computerproperties.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_notifications.h"

using keelhub::gauges::Family;
using keelhub::gauges::Sample;
using plist::Array;
using plist::Value;

namespace talmofss {

namespace {

// Measures volumes, computers and waiting notifications in one pass, turns the figures into gauge
// families and publishes them under kGaugeSource. publish_san_gauges does the measuring and hands
// plain data to volume_figures, computer_figures and san_gauge_families, which make no connection
// themselves. A figure that could not be measured stays an empty optional or an empty list and
// ends as a missing sample, not as a zero. published_failing_notifications goes the other way and
// reads counts back out of the published families, so both sides must use this one name.
constexpr const char kFailingNotificationsFamily[] = "vorn_notification_failing_messages";

std::optional<std::uint64_t> size_of(const Value& summary, const char* key) {
  // A missing or non-numeric entry gives nullopt, which later leaves the sample out.
  const Value* v = summary.get_number(key);
  if (v == nullptr) return std::nullopt;
  return v->as_uint64();
}

// Gathers the single address and the list; one that stands in both appears twice. List elements
// that are not text are skipped.
std::vector<std::string> addresses_of(const Value& record) {
  std::vector<std::string> out;
  if (const std::string* a = record.get_string("IPv4Address")) out.push_back(*a);
  if (const Array* list = record.get_array("IPv4Addresses")) {
    for (const Value& v : *list) {
      if (const std::string* a = v.string_if()) out.push_back(*a);
    }
  }
  return out;
}

}  // namespace

std::vector<VolumeFigures> volume_figures(const std::map<std::string, FsmCounts>& counts,
                                          const std::map<std::string, Value>& statistics) {
  std::vector<VolumeFigures> out;
  for (const auto& [name, fsms] : counts) {
    VolumeFigures v{name, fsms, std::nullopt, std::nullopt};
    if (auto it = statistics.find(name); it != statistics.end()) {
      const std::optional<std::uint64_t> size = size_of(it->second, "TotalSize");
      // A total of 0 is taken as unknown, and the free space is then left out with it: TotalSize 0
      // with RemainingSize 500 gives neither figure. With a valid total, free may still be empty
      // on its own.
      if (size && *size > 0) {
        v.size = size;
        v.free = size_of(it->second, "RemainingSize");
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<ComputerFigures> computer_figures(const Array& registry, const std::vector<std::string>& own,
                                              const std::vector<std::string>& polled_addresses) {
  std::vector<ComputerFigures> out;
  for (const Value& record : registry) {
    const std::string* address = record.get_string("IPv4Address");
    // The single address becomes the gauge's label, so a record without it is left out even if its
    // list holds addresses.
    if (address == nullptr || address->empty()) continue;
    const std::vector<std::string> addresses = addresses_of(record);
    // One shared address is enough to take the record for this computer, which matters on hosts
    // with several interfaces.
    const bool ours = std::any_of(addresses.begin(), addresses.end(), [&own](const std::string& a) {
      return std::find(own.begin(), own.end(), a) != own.end();
    });
    if (ours) continue;
    const Value* properties = record.get("properties");
    const bool polled = std::any_of(addresses.begin(), addresses.end(), [&polled_addresses](const std::string& a) {
      return std::find(polled_addresses.begin(), polled_addresses.end(), a) != polled_addresses.end();
    });
    // The contact is looked up over all the record's addresses, since a call may have gone to
    // another one than the label shows.
    out.push_back({*address, properties ? properties->string_at("computerName") : std::string(),
                   talmo::contacts::contact_of(addresses), polled});
  }
  return out;
}

std::vector<Family> san_gauge_families(const SanFigures& f) {
  Family running{"vorn_volume_running", "1 when an FSM of the volume is active, else 0.", {}};
  Family stopped{"vorn_volume_stopped", "1 when no FSM of the volume is active or in standby, else 0.", {}};
  Family standby{"vorn_volume_standby_fsms", "FSMs of the volume in standby.", {}};
  Family size{"vorn_volume_size_bytes", "Total size of the volume.", {}};
  Family free{"vorn_volume_free_bytes", "Free space of the volume.", {}};
  for (const VolumeFigures& v : f.volumes) {
    const std::vector<std::pair<std::string, std::string>> labels{{"volume", v.name}};
    running.samples.push_back({labels, v.fsms.active > 0 ? 1.0 : 0.0});
    // Standby FSMs alone make a volume neither running nor stopped: active 0 and standby 2 give
    // running 0, stopped 0 and standby 2.
    stopped.samples.push_back({labels, v.fsms.active == 0 && v.fsms.standby == 0 ? 1.0 : 0.0});
    standby.samples.push_back({labels, static_cast<double>(v.fsms.standby)});
    if (v.size) size.samples.push_back({labels, static_cast<double>(*v.size)});
    if (v.free) free.samples.push_back({labels, static_cast<double>(*v.free)});
  }

  Family reachable{"vorn_computer_reachable",
                   "1 when the last call to the computer's host daemon was answered, 0 when it was not.",
                   {}};
  Family age{"vorn_computer_last_answer_age_seconds", "Seconds since the computer's host daemon last answered.", {}};
  Family polled{
      "vorn_computer_polled", "1 when this computer calls the computer's host daemon every 1800 seconds, else 0.", {}};
  for (const ComputerFigures& c : f.computers) {
    const std::vector<std::pair<std::string, std::string>> labels{{"address", c.address}, {"computer", c.name}};
    const auto& answer = c.contact.last_answer;
    const auto& silence = c.contact.last_silence;
    // The later of the two events decides, and a tie goes to the answer: answer 100 and silence
    // 160 give 0, both at 160 give 1. Silence alone gives 0, and with neither there is no sample.
    if (answer || silence)
      reachable.samples.push_back({labels, answer && (!silence || *answer >= *silence) ? 1.0 : 0.0});
    // A clock set back gives no negative age.
    if (answer) age.samples.push_back({labels, std::max(0.0, f.now - *answer)});
    polled.samples.push_back({labels, c.polled ? 1.0 : 0.0});
  }

  // The one sample has no labels and is present in every pass, even for an empty registry.
  Family registry{"vorn_registry_computers",
                  "Computers in the registry of discovered computers, this one included.",
                  {{{}, static_cast<double>(f.registry_size)}}};
  Family failing{
      kFailingNotificationsFamily, "Notification messages that reached nobody and wait to be tried again.", {}};
  for (const auto& [condition, count] : f.failing_notifications) {
    failing.samples.push_back({{{"condition", condition}}, static_cast<double>(count)});
  }
  // Families without samples are returned as well, so the set of names is the same in every pass.
  return {std::move(running),   std::move(stopped), std::move(standby), std::move(size),     std::move(free),
          std::move(reachable), std::move(age),     std::move(polled),  std::move(registry), std::move(failing)};
}

void publish_san_gauges(keelhub::Context* context) {
  SanFigures figures;
  // Seconds since 1970 as a double, the same scale as the contact times that are subtracted from
  // it.
  figures.now = std::chrono::duration<double>(platform::clock().now().time_since_epoch()).count();
  std::vector<std::string> own = get_host_ips();
  own.emplace_back("127.0.0.1");
  if (const FsConnection connection = FsConnection::local()) {
    const std::map<std::string, FsmCounts> counts = count_fsms_of_volumes(connection.get(), get_list_of_volumes_flat());
    std::map<std::string, Value> statistics;
    for (const auto& [name, fsms] : counts) {
      // A negative index means there is no active FSM to ask. One active at another computer's
      // address is passed over too, so its volume keeps its counts but gets no sizes.
      if (fsms.active_index < 0 || std::find(own.begin(), own.end(), fsms.active_address) == own.end()) continue;
      const std::optional<Value> volume = get_fsmvol_at_index(connection.get(), fsms.active_index);
      // stats points into volume, which ends with this iteration, so the map takes a copy.
      if (const Value* stats = volume ? volume->get("VolumeStats") : nullptr) statistics.emplace(name, *stats);
    }
    figures.volumes = volume_figures(counts, statistics);
  }
  const Array registry = CacheVendor::discoveredVornSystemsCache()->snapshot();
  // Counts every record, including those computer_figures drops: 5 records of which one is this
  // computer's give 5 here and at most 4 computers.
  figures.registry_size = registry.size();
  // Only controllers refresh their proxy sessions (refreshSessionIDs).
  figures.computers = computer_figures(
      registry, own, get_role() == "CLIENT" ? std::vector<std::string>{} : proxied_session_addresses());
  figures.failing_notifications = failing_notifications_by_condition(context);
  keelhub::gauges::publish(kGaugeSource, san_gauge_families(figures));
}

Value published_failing_notifications() {
  plist::Dictionary counts;
  for (const keelhub::gauges::Published& set : keelhub::gauges::published()) {
    // Other sources may publish in the same process; only this plug-in's own set is searched.
    if (set.source != kGaugeSource) continue;
    for (const Family& family : set.families) {
      if (family.name != kFailingNotificationsFamily) continue;
      for (const Sample& sample : family.samples) {
        for (const auto& [label, condition] : sample.labels) {
          // The counts began as int, so the way through double and back loses nothing. Each
          // condition has one sample, so no entry overwrites another.
          if (label == "condition") counts.set(condition, Value(static_cast<std::int64_t>(sample.value)));
        }
      }
    }
  }
  return Value(std::move(counts));
}

namespace {

const Registration<Error(keelhub::Context*)> registered(&Handlers::publish_gauges,
                                                        [](keelhub::Context* context) -> Error {
                                                          // Figures that cannot be measured are no error, so
                                                          // the handler reports success every time.
                                                          publish_san_gauges(context);
                                                          return std::nullopt;
                                                        });

}  // namespace

}  // namespace talmofss
