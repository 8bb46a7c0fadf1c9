// The notification pass (see the header).
#include "talmofss/talmofss_notifications.h"

#include <ctime>
#include <mutex>
#include <system_error>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_quotas.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_common.h"
#include "common/talmo_email.h"
#include "common/talmo_host_names.h"
#include "common/talmo_logging.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "talmofss/SCSITargetDeviceManager.h"
#include "talmofss/talmofss_handlers.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// These strings are keys in the saved context, so renaming one orphans the dates and retry times
// already stored under it. The Fibre Channel message isn't tied to a volume, so its bare condition
// name serves as its whole key in the retry lookup.
constexpr const char kStateKey[] = "notificationStateLookup";
constexpr const char kRetryKey[] = "notificationRetryLookup";
constexpr const char kFibreKey[] = "FibreFailure";
constexpr double kRenotifySeconds = 86400;
constexpr double kFirstRetrySeconds = 60;
constexpr double kLastRetrySeconds = 3600;

// Wall-clock seconds since 1970, the same scale as plist::Date, so results can be stored as dates
// and compared with ones saved before a restart.
double now_seconds() { return std::chrono::duration<double>(platform::clock().now().time_since_epoch()).count(); }

// The volume is served from this computer: its summary's host name resolves
// to this computer, or its FSM's address is one of this computer's.
bool hosted_here(const Value& summary) {
  const std::string host = summary.string_at("Host");
  if (!host.empty() && is_same_host(host, "127.0.0.1", 0)) return true;
  const std::string address = summary.string_at("HostIPAddress");
  if (address.empty()) return false;
  for (const std::string& own : get_host_ips()) {
    if (own == address) return true;
  }
  return false;
}

// A volume whose quotas are off has none to read; a summary without the flag
// is asked.
bool has_quotas(const Value& summary) {
  const Value* enabled = summary.get("QuotasEnabled");
  return enabled == nullptr || plist::truth_of(enabled);
}

// Keeps a volume whose sizes are unknown apart from one with enough room. Both would give false in
// is_volume_over_space_threshold, but only the second may clear a condition.
bool has_statistics(const Value& summary) {
  const Value* total = summary.get_number("TotalSize");
  return total && total->as_uint64().value_or(0) > 0;
}

// The state of one pass: the dates of the 24-hour rule and the retry times
// of messages that reached nobody, edited on copies and stored at the end.
struct PassState {
  Dictionary sent;
  Dictionary retry;
  // Set only when an entry was really added, replaced or removed; store_state writes nothing back
  // while it is false.
  bool changed = false;
  // Set by the thread that waits for the pass to end; the pass then sends
  // nothing more and asks the FSM nothing more, and what it did stays.
  const std::atomic<bool>* stop = nullptr;

  bool stopped() const { return stop != nullptr && stop->load(); }

  // Both erases must run, so their results are taken before the test; a short-circuiting || on the
  // calls would leave the retry entry behind whenever a date existed.
  void forget(const std::string& key) {
    const bool had_date = sent.erase(key);
    const bool had_retry = retry.erase(key);
    if (had_date || had_retry) changed = true;
  }
  // After a send: a message that reached anyone is done; one that reached
  // nobody waits, longer after every failure.
  void record(const std::string& key, const talmo::email::SendOutcome& outcome, bool dated) {
    if (outcome.reached) {
      if (dated) sent.set(key, plist::Date{now_seconds()});
      retry.erase(key);
    } else {
      // The date in sent is left alone here. If a repeat message fails after 24 hours, the old
      // date stays expired and the retry entry alone decides when the next attempt is made.
      retry.set(key, next_retry(retry, key));
    }
    changed = true;
  }
};

// The quota keys of volume ("<volume>-user-..." and "<volume>-group-...").
std::vector<std::string> quota_keys_of(const PassState& state, const std::string& volume) {
  // Returns copies of the keys because the caller passes them to forget, which erases from the
  // dictionaries walked here. A key held in both lookups is listed twice; the second forget then
  // finds nothing and changes nothing.
  std::vector<std::string> keys;
  const std::string suffix = "-ExceededSoftQuota";
  for (const Dictionary* d : {&state.sent, &state.retry}) {
    for (const auto& [key, value] : *d) {
      const bool ours = key.rfind(volume + "-user-", 0) == 0 || key.rfind(volume + "-group-", 0) == 0;
      // The size test comes first so that the subtraction can't wrap below zero and make compare
      // throw.
      if (ours && key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        keys.push_back(key);
      }
    }
  }
  return keys;
}

// One condition of the 24-hour rule: sends when it is time, records the date
// once the message reached anyone, forgets the key once the condition is false.
void handle_condition(PassState& state, const std::string& key, bool met, const std::string& subject,
                      const std::string& body) {
  constexpr const char* fn = "process_notifications";
  // Leaves before any key is touched, so a stopped pass neither forgets nor records anything for
  // conditions it did not finish.
  if (state.stopped()) return;
  if (!met) {
    if (state.sent.contains(key) || state.retry.contains(key)) {
      NLog("%s: Condition %@ no longer met.  Resetting notification information.", fn, key);
      state.forget(key);
    }
    return;
  }
  // Both gates must be open: the 24-hour rule looks at the last message that reached someone, the
  // retry rule at the last that reached nobody. A new condition has no entry in either lookup and
  // is sent at once.
  if (!is_time_to_notify(state.sent, key)) {
    NLog("%s: Not time to send e-mail for %@.  Waiting for 24 hours after initial e-mail.", fn, key);
    return;
  }
  if (!is_time_to_retry(state.retry, key)) {
    NLog("%s: The last message for %@ reached nobody; waiting before the next attempt", fn, key);
    return;
  }
  NLog("%s: Time to send e-mail for %@", fn, key);
  const talmo::email::SendOutcome outcome = talmo::email::send(subject, body);
  if (!outcome.reached) {
    NError("%s: The message for %@ reached nobody (status %d: %@); it is tried again later", fn, key, outcome.status,
           outcome.reason);
  } else if (outcome.status != 0) {
    NError("%s: The message for %@ was sent with a failure (status %d: %@); it is not sent again", fn, key,
           outcome.status, outcome.reason);
  }
  state.record(key, outcome, true);
}

// Accepts a date value or a UTC text and gives the local time of day. On a computer two hours
// ahead of UTC, a text ending in "T14:05:09Z" becomes "16:05:09". Text in another form, or with
// anything after the "Z", is returned unchanged, so the reader still sees what was logged.
std::string event_time_text(const Value* time) {
  if (time == nullptr) return "<Date Error>";
  double seconds = 0;
  if (const plist::Date* d = time->date_if()) {
    seconds = d->seconds_since_1970;
  } else if (const std::string* s = time->string_if()) {
    std::tm tm{};
    const char* end = ::strptime(s->c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return *s;
    // timegm reads the fields as UTC, which the "Z" calls for; mktime would take them as local
    // time and shift the result by the zone's offset.
    seconds = static_cast<double>(::timegm(&tm));
  } else {
    return "<Date Error>";
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "<Date Error>";
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string value_text(const Value* v) {
  if (v == nullptr) return "";
  if (const std::string* s = v->string_if()) return *s;
  // Unsigned values take their own path so that one above the signed 64-bit range still prints as
  // a number.
  if (v->is_integer()) return v->is_unsigned() ? std::to_string(*v->as_uint64()) : std::to_string(*v->as_int64());
  return v->describe();
}

}  // namespace

Dictionary* mutable_notification_state_lookup(keelhub::Context* context) {
  if (context == nullptr || context->dictionary == nullptr) return nullptr;
  Value& dict = *context->dictionary;
  if (!dict.is_dictionary()) dict = Dictionary{};
  const Value* old = dict.get(kStateKey);
  // The copy is made before set replaces the entry, since old points into the same dictionary. The
  // returned pointer also refers to the stored value, so it must not be kept once this key is set
  // again, as store_state does.
  Value copy = old && old->is_dictionary() ? deepMutableCopy(*old) : Value(Dictionary{});
  return dict.dict_if()->set(kStateKey, std::move(copy)).dict_if();
}

bool is_time_to_notify(const Dictionary& state, const std::string& key) {
  const Value* entry = state.find(key);
  const plist::Date* date = entry ? entry->date_if() : nullptr;
  if (date == nullptr) return true;
  return now_seconds() - date->seconds_since_1970 > kRenotifySeconds;
}

bool is_time_to_retry(const Dictionary& retry, const std::string& key) {
  const Value* entry = retry.find(key);
  // An entry that is no dictionary, or whose "next" is missing or no date, counts as no entry: a
  // damaged record lets the message go out instead of blocking it.
  const plist::Date* next = entry ? entry->get("next") ? entry->get("next")->date_if() : nullptr : nullptr;
  if (next == nullptr) return true;
  const double now = now_seconds();
  const Value* delay = entry->get_number("delay");
  // A wait longer than its delay means the clock was set back.
  if (delay && next->seconds_since_1970 - now > delay->as_double().value_or(0)) return true;
  return now >= next->seconds_since_1970;
}

Value next_retry(const Dictionary& retry, const std::string& key) {
  const Value* entry = retry.find(key);
  const Value* last = entry ? entry->get_number("delay") : nullptr;
  const double before = last ? last->as_double().value_or(0) : 0;
  // Successive failures wait 60, 120, 240, 480, 960, 1920 and then 3600 seconds, as 3840 is
  // capped. A missing or damaged delay reads as 0 and starts again at 60.
  const double delay = before < kFirstRetrySeconds ? kFirstRetrySeconds : std::min(before * 2, kLastRetrySeconds);
  return Dictionary{{"next", plist::Date{now_seconds() + delay}}, {"delay", delay}};
}

std::map<std::string, int> failing_notifications_by_condition(const keelhub::Context* context) {
  std::map<std::string, int> counts;
  // Filled in before the context is looked at, so callers find every condition in the map even
  // when there is no context or no retry lookup.
  for (const char* condition : kNotificationConditions) counts[condition] = 0;
  const Value* kept = context && context->dictionary ? context->dictionary->get(kRetryKey) : nullptr;
  const Dictionary* retry = kept ? kept->dict_if() : nullptr;
  if (retry == nullptr) return counts;
  for (const auto& [key, entry] : *retry) {
    for (const char* condition : kNotificationConditions) {
      const std::string c = condition;
      // Matches the bare name or a key ending in "-" and the name. For "Data-FreeSpaceThreshold"
      // (23 characters, the name being 18) the comparison starts at 4, the dash. Requiring the
      // dash keeps a longer word that merely ends in the name from counting, and the size test
      // keeps the start from going below zero.
      const bool named =
          key == c || (key.size() > c.size() && key.compare(key.size() - c.size() - 1, c.size() + 1, "-" + c) == 0);
      if (named) ++counts[c];
    }
  }
  return counts;
}

bool is_volume_over_space_threshold(const Value& summary, int threshold) {
  const Value* total_v = summary.get_number("TotalSize");
  const Value* left_v = summary.get_number("RemainingSize");
  const std::uint64_t total_u = total_v ? total_v->as_uint64().value_or(0) : 0;
  const std::uint64_t left_u = left_v ? left_v->as_uint64().value_or(0) : 0;
  const auto total = static_cast<float>(total_u);
  const auto left = static_cast<float>(left_u);
  // A zero total is given as 100 percent free, which avoids dividing by zero and keeps the log
  // line readable.
  const float percent_left = total_u == 0 ? 100.0f : left * 100.0f / total;
  NLog("is_volume_over_space_threshold: %@ on %@, percentLeft = %f, freeSpaceThreshold = %d",
       summary.string_at("VolumeName"), summary.string_at("Host"), percent_left, threshold);
  if (total_u == 0) return false;
  // Strictly less: with a threshold of 10, a volume of 2000 with 180 left (9 percent) is low,
  // while one with 200 left (exactly 10 percent) is not.
  return static_cast<float>(threshold) > percent_left;
}

bool is_quota_in_soft_region(const Value& quota) {
  constexpr const char* fn = "is_quota_in_soft_region";
  const std::string type = quota.string_at("type");
  const std::string name = quota.string_at("name");
  const Value* remaining = quota.get_number("timeRemaining");
  // Only a negative remaining time makes the result true. The amounts read further down choose
  // which lines are logged and don't affect the answer; a missing time counts as 0.
  if (remaining && remaining->as_int64().value_or(0) < 0) {
    NLog("%s: %@ %@ quota is in hard quota", fn, type, name);
    return true;
  }
  auto amount = [&](const char* key) {
    const Value* v = quota.get_number(key);
    return v ? v->as_uint64().value_or(0) : 0;
  };
  const std::uint64_t used = amount("amountUsed");
  const std::uint64_t soft = amount("softLimit");
  if (used < soft) {
    NLog("%s: %@ %@ quota is below soft", fn, type, name);
    return false;
  }
  if (used > soft) NLog("%s: %@ %@ quota is above soft quota", fn, type, name);
  if (used >= amount("hardLimit")) NLog("%s: %@ %@ quota is above hard quota!", fn, type, name);
  NLog("%s: %@ %@ is NOT over their soft quota", fn, type, name);
  return false;
}

std::string get_ascii_name_or_ip() {
  constexpr const char* fn = "get_ascii_name_or_ip";
  std::string name = talmo::computer_name().value_or(talmo::host_name());
  if (name.empty()) return "localhost";
  for (unsigned char c : name) {
    // One byte outside ASCII, as in any accented letter in UTF-8, or one control character rejects
    // the whole name, and the address is used in its place.
    if (c >= 0x80 || c < 0x20) {
      const std::optional<std::string> ip = get_role_interface_ip();
      NLog("%s: %@ can't be converted to ascii, using IP %@", fn, name, ip.value_or("localhost"));
      return ip && !ip->empty() ? *ip : "localhost";
    }
  }
  return name;
}

std::string fibre_notification_body(const Array& records) {
  // Builds an intro line followed by one line per record. A missing field becomes a marker such as
  // "<WWNN Error>", so an incomplete record still appears in the message; a missing "lun" leaves
  // its place empty.
  std::string body = GetBackendLocalizedString("kFibreNotificationsIntroString") + "\n";
  for (const Value& event : records) {
    const std::string* type = event.get_string("type");
    const std::string* wwnn = event.get_string("wwnn");
    const std::string* what = event.get_string("event");
    body += talmo::logging::format(
        "%@: %@ %@%@ %@\n",
        {event_time_text(event.get("time")), type ? GetBackendLocalizedString(*type) : std::string("<Type Error>"),
         wwnn ? *wwnn : std::string("<WWNN Error>"), value_text(event.get("lun")),
         what ? GetBackendLocalizedString(*what) : std::string("<Event Error>")});
  }
  return body;
}

namespace {

// The state the pass starts from: the context's dictionaries, copied. Main
// thread (the context's).
PassState state_of(const keelhub::Context* context) {
  // stop stays null here, so a pass started through process_notifications can't be interrupted;
  // idle sets it for the worker's passes.
  PassState state;
  const Value* dict = context ? context->dictionary : nullptr;
  if (const Value* kept = dict ? dict->get(kStateKey) : nullptr) {
    if (const Dictionary* d = kept->dict_if()) state.sent = *d;
  }
  if (const Value* kept = dict ? dict->get(kRetryKey) : nullptr) {
    if (const Dictionary* d = kept->dict_if()) state.retry = *d;
  }
  return state;
}

// What the pass changed, into the context. Main thread.
void store_state(keelhub::Context* context, PassState&& state) {
  // With no context, as when the destructor stops the worker, the pass's changes are dropped. An
  // unchanged pass returns here too, so it doesn't mark the context dirty.
  if (!state.changed || !context || !context->dictionary || !context->dictionary->dict_if()) return;
  Dictionary& dict = *context->dictionary->dict_if();
  // Replaces the whole lookup with the pass's copy, so entries written to the context after
  // state_of took that copy do not survive.
  dict.set(kStateKey, Value(std::move(state.sent)));
  if (state.retry.empty()) {
    dict.erase(kRetryKey);
  } else {
    dict.set(kRetryKey, Value(std::move(state.retry)));
  }
  dict.set("contextDirty", true);
}

// The pass itself, on state alone: it touches no context, so it may run on
// any thread.
void run_pass(PassState& state) {
  constexpr const char* fn = "process_notifications";
  // The returns from here to the connection check all come before the fibre log is taken, so a
  // pass that ends early leaves its events there.
  const std::optional<Value> settings = notifications_dictionary();
  if (!settings) {
    NLog("%s: No notifications to process.  Exiting.", fn);
    return;
  }
  if (validate_notifications_dict(&*settings) != 0) {
    NError("%s: Notifications Dictionary is invalid", fn);
    return;
  }
  const Array* addresses = settings->get_array("Addresses");
  if (addresses == nullptr || addresses->empty()) return;

  const std::optional<Array> summaries = get_volume_summary();
  FsConnection connection = FsConnection::local();
  if (!connection) {
    NError("process_notifications: Cannot connect to FS");
    return;
  }

  const Dictionary* conditions = settings->get_dict("Conditions");
  const Value* threshold_v = conditions ? conditions->find_number("FreeSpaceThreshold") : nullptr;
  // A missing threshold becomes 0, which turns the free-space check off.
  const int threshold = threshold_v ? static_cast<int>(threshold_v->int_or()) : 0;
  const bool quotas_on = conditions && plist::truth_of(conditions->find("ExceededSoftQuota"));
  const bool fibre_on = conditions && plist::truth_of(conditions->find("FibreFailure"));

  if ((threshold != 0 || quotas_on) && summaries) {
    for (const Value& summary : *summaries) {
      if (state.stopped()) return;
      const std::string volume = summary.string_at("VolumeName");
      if (!hosted_here(summary)) {
        NLog("process_notifications: Skipping %@, it is hosted by '%@' which is not this machine", volume,
             summary.string_at("Host"));
        continue;
      }
      if (threshold != 0) {
        const std::string key = volume + "-FreeSpaceThreshold";
        // Without sizes handle_condition must not be called: the condition would look cleared, its
        // date would be forgotten, and the next real reading would send a repeat before the 24
        // hours are over.
        if (!has_statistics(summary)) {
          NError("%s: No statistics for %@ from its FSM; its free space is checked again later", fn, volume);
        } else {
          const bool low = is_volume_over_space_threshold(summary, threshold);
          if (low) NLog("%s: Volume %@ has less than %d%% available", fn, volume, threshold);
          handle_condition(state, key, low, FormatBackendLocalizedString("kVolumeLowOnSpaceSubjectString", volume),
                           FormatBackendLocalizedString("kVolumeLowOnSpaceBodyString", volume, threshold));
        }
      }
      if (quotas_on && !has_quotas(summary)) {
        // No quotas to be over: the keys of earlier quota messages go.
        for (const std::string& key : quota_keys_of(state, volume)) state.forget(key);
      } else if (quotas_on) {
        const std::optional<Array> quotas = get_quotas_for_fsmvol_named(connection.get(), volume, state.stop);
        // Tested before the missing result, so that a read cut short by the stop is not logged as
        // a failure of the volume.
        if (state.stopped()) return;
        if (!quotas) {
          NError("%s: Could not read the quotas of %@; they are checked again later", fn, volume);
          // Skips the volume with its keys untouched, since an unread quota says nothing about
          // whether its condition has cleared.
          continue;
        }
        for (const Value& quota : *quotas) {
          const std::string type = quota.string_at("type");
          const std::string name = quota.string_at("name");
          // For example "Data-user-anna-ExceededSoftQuota". quota_keys_of finds these keys by
          // their start and end, and failing_notifications_by_condition by their end, so a change
          // of format has to be made in all three.
          const std::string key = talmo::logging::format("%@-%@-%@-%@", {volume, type, name, "ExceededSoftQuota"});
          const bool over = is_quota_in_soft_region(quota);
          if (over) NLog("%s: %@ %@ is above their soft quota on %@", fn, type, name, volume);
          handle_condition(state, key, over, FormatBackendLocalizedString("kAboveQuotaSubjectString", name),
                           FormatBackendLocalizedString("kAboveQuotaBodyString", type, name, volume));
        }
      }
    }
  }
  // Must come before the fibre log is taken: a stopped pass would otherwise hold events that it is
  // no longer allowed to send.
  if (state.stopped()) return;

  // Fibre Channel events wait in the recent fibre log while their message
  // waits to be tried again; events of a message that reached nobody go back.
  if (fibre_on && !is_time_to_retry(state.retry, kFibreKey)) {
    NLog("%s: The last Fibre Channel message reached nobody; waiting before the next attempt", fn);
  } else {
    // Taken even when the Fibre Channel condition is off. The events are then not put back, so
    // switching the condition on later doesn't send a backlog of old ones.
    const Value taken = talmofss::take_recent_fibre_log();
    const Array* events = taken.array_if();
    if (fibre_on && events && !events->empty()) {
      const std::string subject = FormatBackendLocalizedString("kFibreChannelSubjectString", get_ascii_name_or_ip());
      const talmo::email::SendOutcome outcome = talmo::email::send(subject, fibre_notification_body(*events));
      if (!outcome.reached) {
        NError("%s: The Fibre Channel message reached nobody (status %d: %@); its events are kept", fn, outcome.status,
               outcome.reason);
        talmofss::return_recent_fibre_records(taken);
      } else if (outcome.status != 0) {
        NError("%s: The Fibre Channel message was sent with a failure (status %d: %@)", fn, outcome.status,
               outcome.reason);
      }
      // Passes dated = false because each event is reported once and has no 24-hour repeat:
      // success only clears the retry entry, and failure sets the next attempt.
      state.record(kFibreKey, outcome, false);
    } else if (!fibre_on) {
      state.forget(kFibreKey);
    }
  }
}

}  // namespace

int process_notifications(keelhub::Context* context) {
  PassState state = state_of(context);
  run_pass(state);
  store_state(context, std::move(state));
  return 0;
}

// --- the pass on its own thread ----------------------------------------------------

struct NotificationWorker::Pass {
  PassState state;
  std::thread thread;
  bool done = false;  // under the worker's mutex
};

NotificationWorker::NotificationWorker() = default;

// A std::thread destroyed while joinable ends the program, so a remaining pass has to be joined
// before pass_ goes away.
NotificationWorker::~NotificationWorker() { stop(nullptr); }

void NotificationWorker::idle(keelhub::Context* context) {
  // Read without the mutex because only the owner's thread, the one running this, ever changes
  // pass_. The done flag is written by the pass's thread and does need it.
  if (pass_) {
    {
      // The guard has its own block because finish locks the same non-recursive mutex; still
      // holding it there would deadlock.
      std::lock_guard<std::mutex> guard(mutex_);
      if (!pass_->done) {
        NLog("%s: The previous pass still runs; none starts now", "process_notifications");
        return;
      }
    }
    finish(context);
  }
  auto pass = std::make_unique<Pass>();
  pass->state = state_of(context);
  // Cleared before the thread starts, so a stop requested while no pass ran does not cancel this
  // new one.
  stop_ = false;
  pass->state.stop = &stop_;
  // The thread uses this plain pointer since pass is moved into pass_ below. The move leaves the
  // Pass object where it is, so the pointer stays valid until finish joins the thread and resets
  // pass_.
  Pass* p = pass.get();
  try {
    pass->thread = std::thread([this, p] {
      run_pass(p->state);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // The pass may get here before idle has stored pass_; setting the flag through p works
        // either way.
        p->done = true;
      }
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    // pass_ is still empty at this point, so the failed attempt leaves nothing to join and the
    // next idle call tries again.
    NError("%s: Could not start the notification pass (%s)", "process_notifications", e.what());
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  pass_ = std::move(pass);
}

bool NotificationWorker::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pass_ && !pass_->done;
}

bool NotificationWorker::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before sleeping, so a pass that ended earlier, or none at all,
  // returns true without waiting for a notification.
  return ended_.wait_for(lock, timeout, [this] { return !pass_ || pass_->done; });
}

void NotificationWorker::stop(keelhub::Context* context) {
  if (!pass_) return;
  request_stop();
  finish(context);
}

void NotificationWorker::finish(keelhub::Context* context) {
  // Joined without holding the mutex, which the thread needs in order to set done. After the join
  // nothing else uses the state, so it can be moved out without a lock.
  pass_->thread.join();
  store_state(context, std::move(pass_->state));
  // running and wait may read pass_ from other threads, so it is reset under the mutex.
  std::lock_guard<std::mutex> guard(mutex_);
  pass_.reset();
}

NotificationWorker& notification_worker() {
  // Created at the first call and destroyed at program exit, where its destructor stops and joins
  // a pass that still runs.
  static NotificationWorker worker;
  return worker;
}

namespace {

const talmofss::Registration<talmofss::Error(keelhub::Context*)> registered(
    &talmofss::Handlers::process_notifications, [](keelhub::Context* context) -> talmofss::Error {
      // Reports success whatever the pass does, since its outcome is not known yet when idle
      // returns.
      notification_worker().idle(context);
      return std::nullopt;
    });
const talmofss::Registration<void(keelhub::Context*)> registered_stop(&talmofss::Handlers::stop_notifications,
                                                                      [](keelhub::Context* context) {
                                                                        // Blocks until the running pass has noticed the
                                                                        // stop, which can take as long as the send or FSM
                                                                        // call it is in.
                                                                        notification_worker().stop(context);
                                                                      });

}  // namespace
