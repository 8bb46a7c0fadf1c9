// The notification pass of every idle call: low free space on the volumes
// whose FSM runs here, users and groups past their soft quota there, and the
// new Fibre Channel events of the recent fibre log, sent through
// common/talmo_email.h to the addresses of the notification settings.
//
// A free-space or quota condition that stays true is sent again only after
// 24 hours (platform::clock()); one that clears forgets its date. The dates
// live in the idle context under "notificationStateLookup":
//   "<volume>-FreeSpaceThreshold"                   date of the last message
//   "<volume>-<type>-<name>-ExceededSoftQuota"      date of the last message
// and every change of them sets "contextDirty", so the host keeps them across
// a restart.
//
// A message that reached at least one recipient counts as sent, even when
// part of the send failed (a refused recipient, a failing postconf or pager
// run): it is not sent again on the next pass. One that reached nobody is
// tried again after a growing delay, 60 seconds doubled after each further
// failure up to 3600 seconds, never on every pass; the retry times live in
// "notificationRetryLookup":
//   "<condition key>" or "FibreFailure"   {"next": date, "delay": seconds}
// Fibre Channel events of a message that reached nobody go back to the front
// of the recent fibre log, and stay there while the message waits. Nothing is
// forgotten for a volume whose FSM did not answer; a volume whose quotas are
// off is not asked for them.
//
// The idle call does not run the pass itself: NotificationWorker runs it on
// a thread of its own, from copies of the two lookups, and the next idle
// call (or the stop) stores what it changed back into the context, on the
// main thread, which owns the context. One pass at a time: an idle call that
// finds a pass still running starts none. The main run loop is held only for
// the copies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "keelhub/context.h"
#include "platform/plist/value.h"

// The conditions a message can be sent for.
inline constexpr const char* kNotificationConditions[] = {"FreeSpaceThreshold", "ExceededSoftQuota", "FibreFailure"};
// How many messages of each condition last reached nobody and wait to be
// tried again (the context's "notificationRetryLookup"); every condition is
// listed, with 0 when none waits.
std::map<std::string, int> failing_notifications_by_condition(const keelhub::Context* context);

// One pass, on the calling thread; always 0 (the idle call never fails
// because of notifications).
int process_notifications(keelhub::Context* context);

// The pass of the idle calls, on a thread of its own. idle and stop are
// called on the thread that owns the context (the host's main thread).
class NotificationWorker {
 public:
  NotificationWorker();
  // Stops a pass that runs (as stop, without a context).
  ~NotificationWorker();
  NotificationWorker(const NotificationWorker&) = delete;
  NotificationWorker& operator=(const NotificationWorker&) = delete;

  // Stores the result of a pass that ended into context, then starts the
  // next pass from context's state; while a pass runs, does nothing. Never
  // waits for a pass.
  void idle(keelhub::Context* context);
  // Asks a running pass to stop: it sends nothing more and asks its FSM
  // nothing more. Any thread.
  void request_stop() { stop_ = true; }
  // request_stop, then waits for the pass and stores what it did into
  // context.
  void stop(keelhub::Context* context);
  // Whether a pass runs; and a wait of at most timeout for it to end (true
  // when none runs). Any thread.
  bool running() const;
  bool wait(std::chrono::milliseconds timeout);

 private:
  struct Pass;
  void finish(keelhub::Context* context);

  std::unique_ptr<Pass> pass_;  // set and reset by the owner's thread under mutex_
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
};

// The plug-in's worker (the idle step and the stop use it).
NotificationWorker& notification_worker();

// The editable state: the context's "notificationStateLookup" replaced by an
// editable deep copy (an empty dictionary when there is none or it is not a
// dictionary). Null without a context dictionary.
plist::Dictionary* mutable_notification_state_lookup(keelhub::Context* context);
// True without an entry for key, with an entry that is not a date, or more
// than 86400 seconds after it.
bool is_time_to_notify(const plist::Dictionary& state, const std::string& key);
// True without a retry entry for key, once its "next" date has come, or when
// that date lies further ahead than its delay (the clock was set back).
bool is_time_to_retry(const plist::Dictionary& retry, const std::string& key);
// key's retry entry after one more failed attempt, from now.
plist::Value next_retry(const plist::Dictionary& retry, const std::string& key);
// Whether the volume of summary has less than threshold percent free. A
// volume whose sizes are missing or zero does not.
bool is_volume_over_space_threshold(const plist::Value& summary, int threshold);
// Whether the quota's grace time is over (its time remaining is negative).
bool is_quota_in_soft_region(const plist::Value& quota);
// This computer's name for message subjects, in ASCII.
std::string get_ascii_name_or_ip();
// The Fibre Channel message body for the recent fibre log's records.
std::string fibre_notification_body(const plist::Array& records);
