// The notification pass against a real FSM of the simulated file system:
// free space and soft quotas under the 24-hour rule on the fake clock, the
// Fibre Channel events of the recent fibre log, and the passes that cannot
// send or cannot reach the FSM. Mail goes to the recording stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_quotas.h"
#include "common/talmo_brov_volumes.h"
#include "keelhub/context.h"
#include "platform/clock.h"
#include "platform/log_sink.h"
#include "talmofss/SCSITargetDeviceManager.h"
#include "talmofss/talmofss_notifications.h"
#include "tests/email/mail_standins.h"
#include "tests/quotas/one_controller.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;
using std::chrono::hours;

namespace plist {
// Lives in namespace plist because googletest finds PrintTo by argument-dependent lookup;
// elsewhere a failed comparison would not print describe()'s text.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }
}  // namespace plist

namespace {

// --- the pieces on their own --------------------------------------------------------------

class Pieces : public ::testing::Test {
 protected:
  // Members outlive SetUp and TearDown, so the root is set after mail_ has made its directory and
  // reset while that directory still exists.
  void SetUp() override { platform::set_root(mail_.path()); }
  void TearDown() override { platform::set_root(""); }
  mailtest::MailRoot mail_;
  platform::FakeClock clock_;
  // Declared after clock_, so it is built with a clock that already exists and destroyed before
  // that clock goes away.
  platform::ScopedClock installed_{&clock_};
};

// The comparison is strict: 15 of 100 is below a threshold of 20, while exactly 20 of 100 is not.
// A total of zero and a missing total both count as not low.
TEST_F(Pieces, FreeSpaceBelowTheThreshold) {
  struct Case {
    Value total, remaining;
    int threshold;
    bool low;
  };
  // The case with huge sizes guards against 64-bit overflow. 2^58 of 2^62 is 6.25%, below 10%, but
  // remaining * 100 and total * 10 both exceed 2^64; wrapped, they would be 36 * 2^58 against 32 *
  // 2^58 and the volume would seem to have room.
  for (const Case& c : {Case{100, 15, 20, true}, Case{100, 20, 20, false}, Case{100, 30, 20, false},
                        Case{std::uint64_t{1} << 62, std::uint64_t{1} << 58, 10, true}, Case{0, 0, 20, false},
                        Case{Value(), 5, 20, false}}) {
    Dictionary summary{{"VolumeName", "Media"}, {"Host", "mdc1"}, {"RemainingSize", c.remaining}};
    // A null total stands for a summary without the key, so the key is left out instead of being
    // stored as null.
    if (!c.total.is_null()) summary.set("TotalSize", c.total);
    EXPECT_EQ(is_volume_over_space_threshold(Value(summary), c.threshold), c.low) << Value(summary).describe();
  }
}

// The time remaining decides, not the amounts: -1 counts even with 10 used under a soft limit of
// 100, while 5 does not count even with 250 used over the hard limit of 200.
TEST_F(Pieces, SoftRegionIsAnExpiredGraceTime) {
  auto quota = [](std::int64_t remaining, std::uint64_t used) {
    return Value(Dictionary{{"type", "user"},
                            {"name", "ann"},
                            {"amountUsed", used},
                            {"softLimit", 100u},
                            {"hardLimit", 200u},
                            {"timeRemaining", remaining}});
  };
  EXPECT_TRUE(is_quota_in_soft_region(quota(-1, 150)));
  EXPECT_TRUE(is_quota_in_soft_region(quota(-1, 10)));
  EXPECT_FALSE(is_quota_in_soft_region(quota(0, 150))) << "above soft with grace left";
  EXPECT_FALSE(is_quota_in_soft_region(quota(5, 250)));
}

TEST_F(Pieces, TwentyFourHoursAfterTheLastMessage) {
  // Taken from the fake clock, which stands still here, so the one-second difference between the
  // two dates below is exact.
  const double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  Dictionary state{{"sent", plist::Date{now - 86400}}, {"late", plist::Date{now - 86401}}, {"text", "x"}};
  // A missing entry and one that is not a date both count as never notified, so a damaged state
  // leads to a message rather than to silence.
  EXPECT_TRUE(is_time_to_notify(state, "missing"));
  EXPECT_TRUE(is_time_to_notify(state, "text"));
  // Exactly 86400 seconds is still too early; 86401 is late enough.
  EXPECT_FALSE(is_time_to_notify(state, "sent"));
  EXPECT_TRUE(is_time_to_notify(state, "late"));
}

TEST_F(Pieces, StateIsACopyInTheContext) {
  // An entry of the wrong type is replaced by an empty dictionary, so callers with a context get
  // something they can write to.
  Value context_dict = Dictionary{{"notificationStateLookup", "not a dictionary"}};
  keelhub::Context context;
  context.dictionary = &context_dict;
  Dictionary* state = mutable_notification_state_lookup(&context);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->empty());
  state->set("k", 1);
  // The write through the pointer shows up in the context's dictionary, so the pointer leads into
  // the context and changes need no storing back.
  EXPECT_EQ(*context_dict.get("notificationStateLookup"), (Dictionary{{"k", 1}}));
  EXPECT_EQ(mutable_notification_state_lookup(nullptr), nullptr);
}

TEST_F(Pieces, FibreChannelBody) {
  const double at = 1700000000;  // a date; its clock text depends on the zone
  // Three events: a complete one, one with a time given as text and no wwnn, and an empty one.
  // None of them may be dropped or stop the others from being listed.
  const std::string body = fibre_notification_body(
      Array{Dictionary{{"type", "Path"}, {"event", "Loss"}, {"wwnn", "20:00:00:11"}, {"time", plist::Date{at}}},
            Dictionary{{"type", "LUN"}, {"event", "Loss"}, {"lun", 3}, {"time", "yesterday"}}, Dictionary{}});
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One heading and one line for each of the three events.
  ASSERT_EQ(lines.size(), 4u) << body;
  EXPECT_EQ(lines[0], "The following Fibre Channel events were recorded:");
  // Skips the eight characters of a clock time such as 12:34:56, whose digits depend on the time
  // zone; the check of the colon at index 2 confirms the shape.
  EXPECT_EQ(lines[1].substr(8), ": Paths to target 20:00:00:11 lost");
  EXPECT_EQ(lines[1][2], ':');
  // A time that is text is printed as it stands, and the LUN number follows the placeholder for
  // the missing wwnn directly.
  EXPECT_EQ(lines[2], "yesterday: LUN of target <WWNN Error>3 lost");
  EXPECT_EQ(lines[3], "<Date Error>: <Type Error> <WWNN Error> <Event Error>");
}

// --- passes against the FSM ----------------------------------------------------------------

constexpr std::uint64_t kMiB = 1ull << 20;

class Pass : public one_controller::OneController {
 protected:
  std::string root_path() override { return mail_.path(); }
  void SetUp() override {
    OneController::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the volume is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Value s = mailtest::valid_settings();
    // A reference into s, so the conditions have to be set before write_settings stores s.
    Dictionary& conditions = *s.get_dict("Conditions");
    conditions.set("FreeSpaceThreshold", 20);
    conditions.set("ExceededSoftQuota", 1);
    conditions.set("FibreFailure", 1);
    mail_.write_settings(s);
    context_.dictionary = &dict_;
    const std::optional<Array> summary = get_volume_summary();
    ASSERT_TRUE(summary && summary->size() == 1);
    // TotalSize is in bytes, while the simulator's set-free and set-usage are given counts of
    // 4096-byte blocks.
    total_blocks_ = (*summary)[0].get("TotalSize")->as_uint64().value_or(0) / 4096;
    ASSERT_GT(total_blocks_, 100u);
  }
  // Sets the volume's free space to percent of its size.
  void free_percent(int percent) {
    // Multiplies before dividing, since percent / 100 in integers would be 0: with 1000 blocks, 15
    // percent gives 150.
    ASSERT_EQ(fssim_san("set-free " + san_ + " Media " + std::to_string(total_blocks_ * percent / 100)), 0);
  }
  void pass() { EXPECT_EQ(process_notifications(&context_), 0); }
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    // Failed runs are recorded too, so the size of the result counts attempts, not deliveries. A
    // run with too few arguments adds an empty subject to keep that count right.
    for (const mailtest::MailRun& run : mail_.runs("mail")) out.push_back(run.args.size() > 1 ? run.args[1] : "");
    return out;
  }
  // Null until a pass has created the lookup, which has_key reads as no key.
  const Dictionary* state() const { return dict_.get_dict("notificationStateLookup"); }
  bool has_key(const std::string& key) const { return state() && state()->contains(key); }

  mailtest::MailRoot mail_;
  platform::FakeClock clock_;
  platform::ScopedClock installed_{&clock_};
  Value dict_ = Dictionary{};
  keelhub::Context context_;
  std::uint64_t total_blocks_ = 0;
};

const std::string kLowSpace = "Vorn volume Media is low on free space";
const std::string kRootOver = "root is over the soft quota";

TEST_F(Pass, FreeSpaceOnceInTwentyFourHoursUntilItClears) {
  free_percent(15);
  pass();
  EXPECT_EQ(subjects(), std::vector<std::string>{kLowSpace});
  ASSERT_TRUE(has_key("Media-FreeSpaceThreshold"));
  EXPECT_TRUE(plist::truth_of(dict_.get("contextDirty")));
  ASSERT_NE(mail_.runs("mail").size(), 0u);
  EXPECT_NE(mail_.runs("mail")[0].input.find("less than 20%"), std::string::npos) << mail_.runs("mail")[0].input;

  // Cleared by hand so that the check after the next pass shows whether that pass, which sends
  // nothing, marks the context as changed.
  dict_.dict_if()->set("contextDirty", false);
  clock_.advance(hours(23));
  pass();
  EXPECT_EQ(subjects().size(), 1u) << "not again within 24 hours";
  EXPECT_FALSE(plist::truth_of(dict_.get("contextDirty")));

  // 23 + 2 hours make 25 since the first message, past the 24-hour limit.
  clock_.advance(hours(2));
  pass();
  EXPECT_EQ(subjects(), (std::vector<std::string>{kLowSpace, kLowSpace}));

  free_percent(30);
  pass();
  EXPECT_EQ(subjects().size(), 2u);
  // With the entry gone the next shortage counts as never reported, so it need not wait for 24
  // hours to pass.
  EXPECT_FALSE(has_key("Media-FreeSpaceThreshold"));
  EXPECT_TRUE(plist::truth_of(dict_.get("contextDirty")));
}

TEST_F(Pass, SoftQuotaPastItsGraceTime) {
  const Value changes = Array{Dictionary{
      {"_id_", "user/root"}, {"_newid_", "YES"}, {"hardLimit", 8 * kMiB}, {"softLimit", 4 * kMiB}, {"timeLimit", 1}}};
  {
    FsConnection ns = FsConnection::local();
    ASSERT_EQ(set_quotas_for_fsmvol_named(ns.get(), "Media", changes), 0);
  }
  // 6 MiB is 1536 blocks, between the soft limit of 4 MiB and the hard limit of 8 MiB.
  const std::string over_soft = std::to_string(6 * kMiB / 4096);
  // Over the soft limit with grace time left: not reported.
  ASSERT_EQ(fssim_san("set-usage " + san_ + " Media user root " + over_soft), 0);
  pass();
  EXPECT_TRUE(subjects().empty());

  // An hour back by the system's time, not by clock_, which the test moves separately for the
  // 24-hour rule.
  const std::string long_ago = std::to_string(::time(nullptr) - 3600);
  ASSERT_EQ(fssim_san("set-usage " + san_ + " Media user root " + over_soft + " --grace-start " + long_ago), 0);
  pass();
  EXPECT_EQ(subjects(), std::vector<std::string>{kRootOver});
  // The key joins volume, quota type, name and condition, so two users over their limits on one
  // volume do not share a date.
  EXPECT_TRUE(has_key("Media-user-root-ExceededSoftQuota"));
  clock_.advance(hours(1));
  pass();
  EXPECT_EQ(subjects().size(), 1u);
  // 1 + 24 hours since the message; the one-hour step alone sent nothing.
  clock_.advance(hours(24));
  pass();
  EXPECT_EQ(subjects(), (std::vector<std::string>{kRootOver, kRootOver}));

  ASSERT_EQ(fssim_san("set-usage " + san_ + " Media user root 0"), 0);
  pass();
  EXPECT_EQ(subjects().size(), 2u);
  EXPECT_FALSE(has_key("Media-user-root-ExceededSoftQuota"));
}

TEST_F(Pass, AMessageThatReachedNobodyIsTriedAgainAfterAWait) {
  free_percent(10);
  mail_.set_behaviour("mail", 1, "cannot reach the relay");
  pass();
  EXPECT_EQ(subjects().size(), 1u) << "tried";
  EXPECT_FALSE(has_key("Media-FreeSpaceThreshold")) << "nothing recorded for a message that did not go out";
  mail_.set_behaviour("mail", 0, "");
  // 10 seconds and then 50 reach the first wait of 60 seconds exactly, and a pass at that moment
  // tries again.
  clock_.advance(std::chrono::seconds(10));
  pass();
  EXPECT_EQ(subjects().size(), 1u) << "not on the next idle pass";
  clock_.advance(std::chrono::seconds(50));
  pass();
  EXPECT_EQ(subjects().size(), 2u) << "a minute after the failure";
  EXPECT_TRUE(has_key("Media-FreeSpaceThreshold"));
  EXPECT_EQ(dict_.get("notificationRetryLookup"), nullptr) << "the wait is over once it went out";
}

// Each partial failure still handed the message over for someone: it must
// not go out again on every pass.
TEST_F(Pass, APartlyFailedMessageIsSentOnceInTenPasses) {
  struct Case {
    const char* name;
    const char* program;  // the stand-in that misbehaves
    int exit_status;
    const char* error_output;
    const char* refused_run;  // mail runs naming this fail
    Array addresses;
  };
  const Array good = {Dictionary{{"email", "admin@example.com"}}};
  const Array with_pager = {Dictionary{{"email", "admin@example.com"}},
                            Dictionary{{"email", "pager@example.com"}, {"page", 1}}};
  // The first address begins with a dash, as an option would, and is the refused one; the second
  // must still get its message.
  const Array with_refused = {Dictionary{{"email", "-oQ/tmp/x"}}, Dictionary{{"email", "admin@example.com"}}};
  const std::vector<Case> cases = {
      {"mail exits 0 with a warning", "mail", 0, "send-mail: warning: slow\n", nullptr, good},
      {"a recipient refused beside a good one", nullptr, 0, "", nullptr, with_refused},
      {"postconf fails", "postconf", 1, "postconf: fatal: no main.cf\n", nullptr, good},
      {"the pager run fails after the e-mail went", nullptr, 0, "", "pager@example.com", with_pager},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value s = mailtest::valid_settings();
    s.dict_if()->set("Addresses", c.addresses);
    s.get_dict("Conditions")->set("FreeSpaceThreshold", 20);
    mail_.write_settings(s);
    mail_.set_behaviour("mail", 0, "");
    mail_.set_behaviour("postconf", 0, "");
    if (c.program) mail_.set_behaviour(c.program, c.exit_status, c.error_output);
    mail_.refuse_runs_naming("mail", c.refused_run ? c.refused_run : "");
    // Assigns to the same object, so context_.dictionary stays valid while the dates and waits of
    // the previous case are gone.
    dict_ = Dictionary{};
    free_percent(10);
    // The recorded runs pile up over the cases, so each case counts from here.
    const std::size_t before = subjects().size();
    // The last of the ten passes comes 90 seconds after the first, beyond the one-minute wait, so
    // a message wrongly taken for failed would be sent again within the loop.
    for (int i = 0; i < 10; ++i) {
      pass();
      clock_.advance(std::chrono::seconds(10));
    }
    // A message with a pager address takes two mail runs, one for the e-mail and one for the
    // pager, and the refused run is recorded as well.
    const std::size_t runs_per_message = c.refused_run ? 2 : 1;
    EXPECT_EQ(subjects().size() - before, runs_per_message) << "one message in ten passes";
    EXPECT_TRUE(has_key("Media-FreeSpaceThreshold"));
  }
}

// With the mail system down the attempts come at growing intervals: a
// minute, doubled after each failure, at most an hour.
TEST_F(Pass, AttemptsWhileMailIsDownComeAtGrowingIntervals) {
  free_percent(10);
  mail_.set_behaviour("mail", 75, "send-mail: fatal: queue file write error\n");
  std::vector<std::int64_t> attempts;  // seconds since the first pass
  std::size_t seen = 0;
  // Steps of 10 seconds divide the expected gaps evenly, so these are measured exactly. The gaps
  // add up to 14580 seconds, just inside the limit of 14700, and a further attempt would come at
  // 18180.
  for (std::int64_t t = 0; t <= 4 * 3600 + 5 * 60; t += 10) {
    pass();
    if (subjects().size() != seen) {
      seen = subjects().size();
      attempts.push_back(t);
    }
    clock_.advance(std::chrono::seconds(10));
  }
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
  // Doubling 1920 would give 3840, so the cap of 3600 applies from the seventh gap on.
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
  EXPECT_FALSE(has_key("Media-FreeSpaceThreshold"));

  // Once the volume has room again, its wait is forgotten too.
  free_percent(30);
  pass();
  // The lookup itself is removed with its last entry, not left behind empty.
  EXPECT_EQ(dict_.get("notificationRetryLookup"), nullptr);
}

TEST_F(Pass, AnUnreachableFsmForgetsNothing) {
  free_percent(10);
  pass();
  ASSERT_TRUE(has_key("Media-FreeSpaceThreshold"));
  const Value before = *dict_.get("notificationStateLookup");
  // The FSM no longer answers its statistics or quota requests.
  fssim_test::write_file(root_ + "/var/fssim/faults", "fsm_drop_mid_reply\n");
  // Past 24 hours, so a pass that still trusted old figures would send again, and one that took
  // silence for a cleared condition would drop the entry. Neither may happen.
  clock_.advance(hours(30));
  pass();
  EXPECT_EQ(*dict_.get("notificationStateLookup"), before);
  // The second kind of failure: after an FSM that breaks off its replies, one that is not running.
  stop_fsmpm();
  pass();
  EXPECT_EQ(*dict_.get("notificationStateLookup"), before);
  EXPECT_EQ(subjects().size(), 1u);
}

TEST_F(Pass, FibreChannelEventsOnceAndKeptWhenTheMessageFails) {
  const Value events = Array{
      Dictionary{{"type", "Path"}, {"event", "Loss"}, {"wwnn", "20:00:00:11"}, {"time", plist::Date{1700000000}}}};
  talmofss::write_recent_fibre_log(events);
  mail_.set_behaviour("mail", 1, "down");
  pass();
  // The log is emptied after the message has gone out, so a failed run loses no events.
  EXPECT_EQ(talmofss::read_recent_fibre_log(), events) << "kept for the next pass";
  mail_.set_behaviour("mail", 0, "");
  clock_.advance(std::chrono::seconds(30));
  pass();
  EXPECT_EQ(subjects().size(), 1u) << "waits a minute after the failure";
  EXPECT_EQ(talmofss::read_recent_fibre_log(), events);
  clock_.advance(std::chrono::seconds(30));
  pass();
  ASSERT_EQ(subjects().size(), 2u);
  // rfind with position 0 tests for a prefix, as the end of the subject is not fixed here.
  EXPECT_EQ(subjects()[1].rfind("Fibre Channel events on ", 0), 0u) << subjects()[1];
  // Run 0 is the failed attempt, so the delivered message is run 1.
  EXPECT_NE(mail_.runs("mail")[1].input.find("Paths to target 20:00:00:11 lost"), std::string::npos);
  EXPECT_EQ(talmofss::read_recent_fibre_log(), Value(Array{}));
  pass();
  EXPECT_EQ(subjects().size(), 2u) << "each event once";
}

TEST_F(Pass, FibreChannelEventsOfAPartlySentMessageAreNotSentAgain) {
  Value s = mailtest::valid_settings();
  s.dict_if()->set("Addresses", Array{Dictionary{{"email", "admin@example.com"}},
                                      Dictionary{{"email", "pager@example.com"}, {"page", "YES"}}});
  s.get_dict("Conditions")->set("FibreFailure", 1);
  mail_.write_settings(s);
  mail_.refuse_runs_naming("mail", "pager@example.com");
  talmofss::write_recent_fibre_log(
      Array{Dictionary{{"type", "LUN"}, {"event", "Loss"}, {"wwnn", "20:01"}, {"lun", 1}, {"time", plist::Date{1}}}});
  // As above, ten passes span 90 seconds, enough for a wrong retry after one minute to show.
  for (int i = 0; i < 10; ++i) {
    pass();
    clock_.advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(subjects().size(), 2u) << "one e-mail and one pager run";
  // One delivered e-mail is enough to empty the log; keeping the events for the pager's sake would
  // repeat the e-mail.
  EXPECT_EQ(talmofss::read_recent_fibre_log(), Value(Array{}));
}

// A volume whose quotas are off is not asked for them (the FSM would refuse,
// and the pass would log an error every time).
TEST_F(Pass, AVolumeWithoutQuotasIsNotAskedForThem) {
  // The configuration is rewritten while the FSM is down, then the volume is activated again after
  // the restart.
  stop_fsmpm();
  fssim_test::write_file(config_ + "/Media.cfg", fssim_test::two_group_config("LUN1", "LUN2", false));
  start_fsmpm();
  activate_media();
  platform::set_log_file(mail_.log_path());
  const std::optional<Array> summary = get_volume_summary();
  ASSERT_TRUE(summary && summary->size() == 1);
  ASSERT_NE((*summary)[0].get("QuotasEnabled"), nullptr) << (*summary)[0].describe();
  // Confirms that quotas really are off; otherwise the missing log line below would prove nothing.
  ASSERT_EQ(*(*summary)[0].get("QuotasEnabled"), Value(false)) << (*summary)[0].describe();
  pass();
  pass();
  platform::set_log_file("");
  for (const std::string& line : mail_.log_lines()) {
    EXPECT_EQ(line.find("Could not read the quotas"), std::string::npos) << line;
  }
  EXPECT_TRUE(subjects().empty());
}

// --- the pass on its own thread --------------------------------------------------------

class Worker : public Pass {
 protected:
  void TearDown() override {
    // Ends the pass before the base class takes down the FSM it may be using. The null context
    // means that its result is not stored.
    worker_.stop(nullptr);
    Pass::TearDown();
  }
  void wait_for_pass() { ASSERT_TRUE(worker_.wait(std::chrono::seconds(30))) << "the pass did not end"; }
  NotificationWorker worker_;
};

TEST_F(Worker, APassStartsFromTheLastOnesResult) {
  free_percent(15);
  worker_.idle(&context_);
  wait_for_pass();
  EXPECT_EQ(subjects(), std::vector<std::string>{kLowSpace});
  // The pass has ended and sent its mail, yet its result waits in the worker, so the pass's thread
  // never changes a dictionary the caller may be reading.
  EXPECT_FALSE(has_key("Media-FreeSpaceThreshold")) << "the context is the caller's until its next idle call";
  // The next call stores the first pass's date before the second pass
  // starts from it: within 24 hours nothing is sent again.
  worker_.idle(&context_);
  EXPECT_TRUE(has_key("Media-FreeSpaceThreshold"));
  EXPECT_TRUE(plist::truth_of(dict_.get("contextDirty")));
  wait_for_pass();
  worker_.idle(&context_);
  wait_for_pass();
  EXPECT_EQ(subjects().size(), 1u);
}

// While the pass waits for the admin library (here held by this thread),
// the idle call returns, and another idle call starts no second pass.
TEST_F(Worker, IdleCallsNeverWaitAndPassesNeverOverlap) {
  free_percent(15);
  {
    // Keeps the pass from getting beyond its first use of the admin library, so it is certain to
    // be running during the checks in this block.
    TQAdminLock held("test");
    worker_.idle(&context_);
    EXPECT_TRUE(worker_.running());
    worker_.idle(&context_);
    worker_.idle(&context_);
    EXPECT_TRUE(worker_.running());
    // The pass cannot end while the lock is held, so this wait must time out.
    EXPECT_FALSE(worker_.wait(std::chrono::milliseconds(50)));
  }
  wait_for_pass();
  EXPECT_EQ(subjects(), std::vector<std::string>{kLowSpace}) << "one pass, one message";
  worker_.idle(&context_);
  // This call stores the finished pass's result before it starts another.
  EXPECT_TRUE(has_key("Media-FreeSpaceThreshold"));
}

// A pass asked to stop sends nothing more; what it did not do is done by
// the next pass, which the stop does not prevent.
TEST_F(Worker, AStoppedPassSendsNothingMore) {
  free_percent(15);
  {
    // Without the lock the pass could send its mail before the stop is requested.
    TQAdminLock held("test");
    worker_.idle(&context_);
    worker_.request_stop();
  }
  worker_.stop(&context_);
  EXPECT_FALSE(worker_.running());
  EXPECT_TRUE(subjects().empty());
  // No date is recorded for the message that was not sent, so the next pass still finds it due.
  EXPECT_FALSE(has_key("Media-FreeSpaceThreshold"));
  worker_.idle(&context_);
  wait_for_pass();
  // Stores the result as a further idle call would, but starts no new pass.
  worker_.stop(&context_);
  EXPECT_EQ(subjects(), std::vector<std::string>{kLowSpace});
  EXPECT_TRUE(has_key("Media-FreeSpaceThreshold")) << "the stop stores the pass's result";
}

TEST_F(Pass, NoAddressesEndThePassBeforeAnything) {
  Value s = mailtest::valid_settings();
  s.dict_if()->set("Addresses", Array{});
  s.get_dict("Conditions")->set("FreeSpaceThreshold", 20);
  s.get_dict("Conditions")->set("FibreFailure", 1);
  mail_.write_settings(s);
  const Value events = Array{Dictionary{{"type", "LUN"}, {"event", "Loss"}, {"wwnn", "20:01"}, {"lun", 1}}};
  talmofss::write_recent_fibre_log(events);
  free_percent(5);
  // Low space and a waiting fibre event would both call for a message, but without addresses the
  // log is kept and the state lookup is not even created.
  pass();
  EXPECT_TRUE(subjects().empty());
  EXPECT_EQ(talmofss::read_recent_fibre_log(), events);
  EXPECT_EQ(state(), nullptr);
}

}  // namespace
