// The SAN plug-in's history and logs on this computer: the three
// measurements against a fake /proc and fibre statistics file on a fake
// clock, samples through the host's store, the key and log path
// dictionaries, local tails and the refusals that contact nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/talmo_common.h"
#include "keelhub/history.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/clock.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "talmofss/journal_tail.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_history.h"
#include "talmofss/talmofss_logs.h"
#include "tests/support/temp_dir.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Points the plug-in at a temporary root and a fake clock for each test. The clock is declared
// before the object that installs it, so it is destroyed after it, and the destructor's body runs
// while the temporary files still exist.
class SanHistory : public ::testing::Test {
 protected:
  SanHistory() {
    talmofss::set_proc_directory(root_ / "proc");
    // The starting files describe no processor and no interface, so a test that sets up one
    // measurement gets 0 from the others without an error.
    write("/proc/stat", "cpu 0 0 0 0\n");
    write("/proc/net/dev", "");
    // Tests put the fibre statistics and owned systems caches here without making the directory
    // themselves.
    fs::create_directories(root_ / "var/run");
  }
  ~SanHistory() override {
    // The directory and the history store outlive the fixture, so both are put back before the
    // temporary root goes; the next test would otherwise use files that are gone.
    talmofss::set_proc_directory("/proc");
    keelhub::history::close_store();
  }
  void write(const std::string& absolute, const std::string& text) {
    // The leading slash is cut off because a std::filesystem join with an absolute right side
    // drops the left side, and the file would land outside the temporary root.
    fs::create_directories(fs::path(root_ / absolute.substr(1)).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next call reads it. An existing file is replaced, not added to.
    std::ofstream(root_ / absolute.substr(1)) << text;
  }
  // The columns are user, nice, system and idle. Nice stays at 7, so it cancels out between two
  // samples and the total grows by user + system + idle alone.
  static std::string stat_line(int cpu, std::uint64_t user, std::uint64_t system, std::uint64_t idle) {
    return "cpu" + std::to_string(cpu) + " " + std::to_string(user) + " 7 " + std::to_string(system) + " " +
           std::to_string(idle) + " 0 0 0\n";
  }
  // Received bytes are the first of eight columns and sent bytes the first of the next eight; the
  // other numbers are filler.
  static std::string dev_line(const std::string& name, std::uint64_t in, std::uint64_t out) {
    return "  " + name + ": " + std::to_string(in) + " 1 0 0 0 0 0 0 " + std::to_string(out) + " 1 0 0 0 0 0 0\n";
  }
  static const Value* member(const Value& v, const char* key) { return v.get(key); }

  TempRoot root_;
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  Value context_ = Dictionary{};
};

// Usage is in hundredths of a percent, the busy share of what the counters gained since the last
// sample kept in the context. A counter that went down is taken as a 32-bit one that wrapped.
TEST_F(SanHistory, ProcessorUsageAcrossAWrapAndReusedForFiveSeconds) {
  // cpu0 wraps past 2^32 (idle +496, total +1096); cpu1 is half busy.
  write("/proc/stat", "cpu 1 1 1 1\n" + stat_line(0, 100, 100, 4294967000ULL) + stat_line(1, 100, 100, 200));
  Value result, items;
  talmofss::get_cpu_usage(&result, &items, context_);
  EXPECT_EQ(result, Value(std::uint64_t{0}));  // nothing to compare with yet
  EXPECT_EQ(items, Value(Array{}));

  // Ten seconds is past the five for which a result is reused, so this call measures again.
  clock_.advance(10s);
  write("/proc/stat", "cpu 1 1 1 1\n" + stat_line(0, 400, 400, 200) + stat_line(1, 150, 150, 300));
  talmofss::get_cpu_usage(&result, &items, context_);
  // cpu0's idle gain is 4294967296 - 4294967000 + 200 = 496, and with 300 user and 300 system the
  // total is 1096: 600 / 1096 gives 5474, rounded down. cpu1 gained 100 busy of 200, so 5000.
  const Array expected_items{Value(Dictionary{{"cpuUsage-0", std::uint64_t{5474}}}),
                             Value(Dictionary{{"cpuUsage-1", std::uint64_t{5000}}})};
  EXPECT_EQ(items, Value(expected_items));
  // The overall figure is the mean of the processors, (5474 + 5000) / 2 = 5237. The summary "cpu"
  // line, which did not change, plays no part in it.
  EXPECT_EQ(result, Value(std::uint64_t{(5474 + 5000) / 2}));
  // A copy, so that the comparison below would notice the stored counters being changed.
  const Value counters = *context_.get("cpuUsageStore");

  // Three seconds is within the reuse time, so the very different counters written next must have
  // no effect on the result.
  clock_.advance(3s);
  write("/proc/stat", stat_line(0, 9999, 9999, 9999));
  Value again, again_items;
  talmofss::get_cpu_usage(&again, &again_items, context_);
  EXPECT_EQ(again, result);
  EXPECT_EQ(again_items, items);
  // Reuse leaves the stored counters alone too, so the next real measurement covers the whole time
  // since the last one.
  EXPECT_EQ(*context_.get("cpuUsageStore"), counters);
  EXPECT_TRUE(context_.get("cpuUsageSampleTime")->is_date());
  // The measurement marks the context as changed when it stores its counters.
  EXPECT_TRUE(plist::truth_of(context_.get("contextDirty")));
}

// An offline processor has no line of its own; the ones after it are still
// compared with their own earlier counters, whether it goes or comes back.
TEST_F(SanHistory, ProcessorsAreMatchedByTheirNumber) {
  // One reading of the statistics file and the items expected from it. The context is kept between
  // steps, so each is compared with what earlier ones stored and their order matters.
  struct Step {
    std::string stat;
    Array items;
  };
  // cpu0 gains 50 + 50 busy and 100 idle per step, hence 5000. When cpu1 returns, its counters
  // from before it left would give 10000, so its absence from that step shows they are gone. A
  // step later it gains 200 busy and no idle, which is 10000.
  const std::vector<Step> steps = {
      {"cpu 1 1 1 1\n" + stat_line(0, 100, 100, 800) + stat_line(1, 100, 100, 800) + stat_line(2, 0, 0, 1000), {}},
      // cpu1 goes offline; cpu2 stays idle.
      {"cpu 1 1 1 1\n" + stat_line(0, 150, 150, 900) + stat_line(2, 0, 0, 1200),
       {Dictionary{{"cpuUsage-0", std::uint64_t{5000}}}, Dictionary{{"cpuUsage-2", std::uint64_t{0}}}}},
      // cpu1 is back: nothing of its own to compare with yet.
      {"cpu 1 1 1 1\n" + stat_line(0, 200, 200, 1000) + stat_line(1, 400, 400, 800) + stat_line(2, 0, 0, 1400),
       {Dictionary{{"cpuUsage-0", std::uint64_t{5000}}}, Dictionary{{"cpuUsage-2", std::uint64_t{0}}}}},
      {"cpu 1 1 1 1\n" + stat_line(0, 250, 250, 1100) + stat_line(1, 500, 500, 800) + stat_line(2, 0, 0, 1600),
       {Dictionary{{"cpuUsage-0", std::uint64_t{5000}}}, Dictionary{{"cpuUsage-1", std::uint64_t{10000}}},
        Dictionary{{"cpuUsage-2", std::uint64_t{0}}}}},
      // A line whose number is not a number is no processor.
      {"cpu 1 1 1 1\ncpux 1 1 1 1 0 0 0\n" + stat_line(0, 300, 300, 1200),
       {Dictionary{{"cpuUsage-0", std::uint64_t{5000}}}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    write("/proc/stat", steps[i].stat);
    Value result, items;
    talmofss::get_cpu_usage(&result, &items, context_);
    EXPECT_EQ(items, Value(steps[i].items)) << items.describe();
    // More than five seconds must pass between steps, or the next one would get the earlier result
    // back.
    clock_.advance(10s);
  }
}

// Both measurements give bytes per second from the difference to the counters in the context, but
// treat a falling counter differently: the network one is taken to have wrapped, the fibre one to
// have been reset.
TEST_F(SanHistory, NetworkCountsEthernetOnlyAndFibreKeepsAResetCounter) {
  // Of these interfaces only eth0 and enp3s0 count. The huge counter of bond0 would stand out in
  // the sum if its name were accepted.
  write("/proc/net/dev", "Inter-| Receive\n face |bytes\n" + dev_line("lo", 5, 5) + dev_line("eth0", 1000, 2000) +
                             dev_line("enp3s0", 4294967000ULL, 10) + dev_line("wlan0", 1, 1) +
                             dev_line("bond0", 9ULL << 40, 0));
  // The outer key is a port and the inner ones its paths. An entry that is not a dictionary is
  // passed over without spoiling the rest.
  Value stats = Dictionary{{"2100AAAA", Dictionary{{"1", std::uint64_t{5000}}, {"2", std::uint64_t{800}}}},
                           {"junk", "not a dictionary"}};
  ASSERT_TRUE(plist::write_file(platform::system_path("/var/run/vorn_fibre_stats_cache.plist"), stats, 022));
  Value net, net_items, fibre, fibre_items;
  talmofss::get_network_traffic(&net, &net_items, context_);
  talmofss::get_fibre_traffic(&fibre, &fibre_items, context_);
  EXPECT_EQ(net, Value(std::uint64_t{0}));
  EXPECT_EQ(fibre, Value(std::uint64_t{0}));

  clock_.advance(10s);
  // eth0 +100 in, +200 out; enp3s0's 32-bit received counter wraps (+496).
  write("/proc/net/dev", dev_line("eth0", 1100, 2200) + dev_line("enp3s0", 200, 10));
  stats = Dictionary{{"2100AAAA", Dictionary{{"1", std::uint64_t{4000}}, {"2", std::uint64_t{1800}}}}};
  ASSERT_TRUE(plist::write_file(platform::system_path("/var/run/vorn_fibre_stats_cache.plist"), stats, 022));
  talmofss::get_network_traffic(&net, &net_items, context_);
  talmofss::get_fibre_traffic(&fibre, &fibre_items, context_);
  // Rates are whole bytes per second: 100 / 10, 200 / 10, and for the wrapped counter (296 + 200)
  // / 10 = 49.6, cut to 49. The unchanged sent counter adds 0, so the sum is 79.
  EXPECT_EQ(net, Value(std::uint64_t{10 + 20 + 49 + 0}));
  // Two interfaces with two directions each make four items; those of enp3s0 follow those of eth0.
  EXPECT_EQ(net_items.array_if()->size(), 4u);
  EXPECT_EQ(net_items.array_if()->at(2), Value(Dictionary{{"networkThroughput-in-enp3s0", std::uint64_t{49}}}));
  // Path 1 went back: rate 0 and the old value kept; path 2 moved 1000 bytes.
  EXPECT_EQ(fibre, Value(std::uint64_t{100}));
  EXPECT_EQ(*context_.get("fibreThroughputStore")->get("2100AAAA-1"), Value(std::uint64_t{5000}));

  clock_.advance(10s);
  stats = Dictionary{{"2100AAAA", Dictionary{{"1", std::uint64_t{6000}}, {"2", std::uint64_t{1800}}}}};
  ASSERT_TRUE(plist::write_file(platform::system_path("/var/run/vorn_fibre_stats_cache.plist"), stats, 022));
  // (6000 - 5000) / 10 is 100, while a comparison with 4000 would give 200. Path 2 did not move
  // and adds 0.
  talmofss::get_fibre_traffic(&fibre, &fibre_items, context_);
  EXPECT_EQ(fibre, Value(std::uint64_t{100}));  // against 5000, not 4000

  // A computer without Ethernet interfaces: 0 once it has measured.
  write("/proc/net/dev", dev_line("lo", 7, 7));
  clock_.advance(10s);
  talmofss::get_network_traffic(&net, &net_items, context_);
  EXPECT_EQ(net, Value(std::uint64_t{0}));
}

// Takes samples through the plug-in's own update, then reads them back by the names v1, v2 and v3,
// first bare and then with addresses of this computer.
TEST_F(SanHistory, ThirtyIdleSamplesServedWithLegendsAndFactors) {
  plist::Value dictionary = Dictionary{};
  keelhub::Context context;
  context.dictionary = &dictionary;
  for (int i = 0; i < 30; ++i) {
    // Each step adds 100 user and 100 idle, which is 5000. The first sample has nothing before it,
    // so the test looks at the last one.
    write("/proc/stat", stat_line(0, 100 * i, 0, 100 * i));  // half busy
    // An error is an optional text and empty on success. The update has to succeed although no
    // fibre statistics file was written.
    ASSERT_FALSE(talmofss::update_history_data(&context));
    clock_.advance(10s);
  }
  const Dictionary request{{"command", "getHistory"}, {"variant", "v1+v2+v3"}, {"timeScale", 3600}};
  Value reply;
  ASSERT_FALSE(talmofss::get_history_data(request.find("variant"), Value(3600), &reply, nullptr, Value(request)));
  EXPECT_EQ(*reply.get("nbSamples"), Value(std::uint64_t{30}));
  const Array& samples = *reply.get_array("samplesArray");
  ASSERT_EQ(samples.size(), 30u);
  // A row has one leading element and then a value for each name asked for, in that order: four
  // for three names, three for two. Index 1 is therefore v1.
  EXPECT_EQ(samples[0].array_if()->size(), 4u);
  EXPECT_EQ(samples[29].array_if()->at(1), Value(5000));
  EXPECT_EQ(*reply.get("v1Legend"), Value("CPU_USAGE"));
  EXPECT_EQ(*reply.get("v2Legend"), Value("NETWORK_THROUGHPUT"));
  EXPECT_EQ(*reply.get("v3Legend"), Value("FIBRE_THROUGHPUT"));
  // The factor turns stored whole numbers into the unit shown: 5000 * 0.01 is 50 percent.
  EXPECT_EQ(*reply.get("v1Factor"), Value(0.01));
  EXPECT_EQ(*reply.get("v3Factor"), Value(1.0));
  EXPECT_TRUE(reply.get("currentServerTime")->is_unsigned());

  // Addresses of this computer ask the local store for their names.
  Value two;
  const Value variant("file://localhost/v1+file://127.0.0.1/v3");
  ASSERT_FALSE(talmofss::get_history_data(&variant, Value(3600), &two, nullptr, Value(request)));
  EXPECT_EQ(two.get_array("samplesArray")->at(29).array_if()->size(), 3u);
}

// In turn: an address without a name, an address without a host, a name that does not exist, and
// another computer. The last has its own error, so a caller can tell a lack of rights from a bad
// request.
TEST_F(SanHistory, HistoryRequestsThatCannotBeServed) {
  const Dictionary request{{"command", "getHistory"}, {"timeScale", 60}};
  const struct {
    const char* variant;
    const char* error;
  } cases[] = {
      {"file://localhost", "CANNOT_GET_HISTORY_ERR"},
      {"file:///v1", "CANNOT_GET_HISTORY_ERR"},
      {"v9x", "CANNOT_GET_HISTORY_ERR"},
      // Another computer without a proxied session: nobody is contacted.
      {"file://192.0.2.55/v1+file://192.0.2.55/v2", "NOT_ENOUGH_PRIVS_ERR"},
  };
  for (const auto& c : cases) {
    Value reply;
    const Value variant(c.variant);
    EXPECT_EQ(talmofss::get_history_data(&variant, Value(60), &reply, nullptr, Value(request)), c.error) << c.variant;
    // A refused request leaves the reply untouched, so a caller cannot take part of an answer for
    // a whole one.
    EXPECT_TRUE(reply.is_null()) << c.variant;
  }
}

// Keys have the form item@computer@role. Without the owned systems cache this computer is listed
// alone; with it, the systems that have a role follow.
TEST_F(SanHistory, KeysAndLogPathsNameThisComputerThenTheOwnedSystems) {
  write("/etc/machine-info", "PRETTY_HOSTNAME=\"Rack 1\"\n");
  Value reply;
  ASSERT_FALSE(talmofss::handlers().get_log_paths(&reply));
  // The role is asked for and not written out, because no role file is set up here and the
  // expected keys must agree with what the plug-in finds.
  const std::string role = get_role();
  EXPECT_EQ(reply, Value(Dictionary{{"talmoFSSLog@Rack 1@" + role, "file://localhost/var/log/system.log"},
                                    {"keelhubdLog@Rack 1@" + role, "file://localhost/var/log/keelhubd.log"}}));

  // The first and last entries share a name and role and so make the same keys. The later one
  // wins, which is why mdc2 is expected at 10.0.0.9.
  const Array owned{
      Value(Dictionary{{"ipAddress", "10.0.0.2"}, {"computerName", "mdc2"}, {"role", "CONTROLLER"}}),
      Value(Dictionary{{"ipAddress", "10.0.0.3"}, {"computerName", "client3"}}),  // no role: left out
      Value(Dictionary{{"ipAddress", "10.0.0.4"}, {"computerName", "client4"}, {"role", "CLIENT"}}),
      Value(Dictionary{{"ipAddress", "10.0.0.9"}, {"computerName", "mdc2"}, {"role", "CONTROLLER"}}),
  };
  ASSERT_TRUE(plist::write_file(platform::system_path("/var/run/vorn_owned_systems_cache.plist"), Value(owned), 022));
  Value keys;
  ASSERT_FALSE(talmofss::get_history_keys(&keys));
  // Three measurements for each of three systems: this computer, mdc2 once, and client4.
  EXPECT_EQ(keys.dict_if()->size(), 9u);
  EXPECT_EQ(*keys.get("NETWORK_THROUGHPUT@Rack 1@" + role), Value("file://localhost/v2"));
  EXPECT_EQ(*keys.get("CPU_USAGE@mdc2@CONTROLLER"), Value("file://10.0.0.9/v1"));
  EXPECT_EQ(*keys.get("FIBRE_THROUGHPUT@client4@CLIENT"), Value("file://10.0.0.4/v3"));
  Value paths;
  ASSERT_FALSE(talmofss::handlers().get_log_paths(&paths));
  EXPECT_EQ(*paths.get("talmoFSSLog@client4@CLIENT"), Value("file://10.0.0.4/var/log/system.log"));
  EXPECT_EQ(*paths.get("keelhubdLog@mdc2@CONTROLLER"), Value("file://10.0.0.9/var/log/keelhubd.log"));
}

// Whichever file a computer's system log is in, the name every entry of
// "getLogPaths" gives reads it, and so does its own path.
TEST_F(SanHistory, TheListedSystemLogNameReadsWhereverTheLogIs) {
  struct Case {
    const char* file;
    const char* text;
  };
  // The order matters: the messages file stays in place during the second round, so that round
  // also shows that syslog is preferred when both exist. Reversed, the path check would fail.
  for (const Case& c : {Case{"/var/log/messages", "from messages\n"}, Case{"/var/log/syslog", "from syslog\n"}}) {
    SCOPED_TRACE(c.file);
    write(c.file, c.text);
    ASSERT_EQ(talmofss::system_log_path(), c.file);
    for (const std::string& path : {std::string("file://localhost/var/log/system.log"),
                                    std::string("/var/log/system.log"), std::string(c.file)}) {
      // The call gets pointers to offset and amount and can change them, so each path starts with
      // fresh values.
      Value offset(0), amount(1000), contents;
      const Dictionary request{{"command", "tailFile"}, {"path", path}, {"offset", 0}, {"amount", 1000}};
      EXPECT_EQ(talmofss::handlers().get_tail_contents(path, &offset, &amount, &contents, nullptr, Value(request)),
                std::nullopt)
          << path;
      EXPECT_EQ(contents, Value(c.text)) << path;
    }
  }
  // Without a syslog file or a journal, keelhubd's own log file is the
  // system log; it is listed under its own name too.
  for (const char* file : {"var/log/messages", "var/log/syslog"}) fs::remove(root_ / file);
  const std::string own = root_ / "keelhubd-own.log";
  std::ofstream(own) << "keelhubd: started\n";
  platform::set_log_file(own);
  for (const char* path : {"/var/log/system.log", "/var/log/keelhubd.log"}) {
    // An offset of -1 reads from the end; the file is shorter than 1000 bytes, so all of it comes
    // back.
    Value offset(-1), amount(1000), contents;
    EXPECT_EQ(talmofss::handlers().get_tail_contents(path, &offset, &amount, &contents, nullptr, Value(Dictionary{})),
              std::nullopt)
        << path;
    EXPECT_EQ(contents, Value("keelhubd: started\n")) << path;
  }
  // The log file setting belongs to the process and this fixture's destructor does not reset it,
  // so the test does.
  platform::set_log_file("");

  // A file named like the served name but not the log is not what is read.
  write("/var/log/system.log.other", "other\n");
  // The file exists and sits in the log directory, yet it is refused: the served name has to match
  // whole, not just as the start of a path.
  Value offset(0), amount(1000), contents;
  EXPECT_EQ(talmofss::handlers().get_tail_contents("/var/log/system.log.other", &offset, &amount, &contents, nullptr,
                                                   Value(Dictionary{})),
            "FILE_NOT_FOUND_ERR");
}

TEST(JournalLine, OneLinePerEntryWithoutControlCharacters) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* host;
    const char* identifier;
    const char* pid;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"mdc1", "vorn", "42", "started", "Jan 02 03:04:05 mdc1 vorn[42]: started\n"},
      {"", "", "", "two\nlines\r", "Jan 02 03:04:05 localhost unknown: two lines \n"},
      {"mdc1", "kernel", "", "bell\x07 and tab\t", "Jan 02 03:04:05 mdc1 kernel: bell? and tab\t\n"},
  };
  // 2027-01-02T03:04:05Z and 6 microseconds.
  const std::uint64_t at = 1798859045ULL * 1000000 + 6;
  for (const Case& c : cases) {
    EXPECT_EQ(talmofss::journal_line(at, c.host, c.identifier, c.pid, c.message), c.line) << c.message;
  }
}

TEST_F(SanHistory, TailsOfTheSystemLogAndWhatIsRefused) {
  write("/var/log/syslog", "one\ntwo\n");
  ASSERT_EQ(talmofss::system_log_path(), "/var/log/syslog");
  // Works on copies of offset and amount, because the call writes its results through the
  // pointers. They come back with the error, so that a test can pass the returned offset to the
  // next call.
  auto tail = [](const std::string& path, Value offset, Value amount, Value* contents) {
    const Dictionary request{{"command", "tailFile"}, {"path", path}, {"offset", offset}, {"amount", amount}};
    Value o = offset, a = amount;
    talmofss::Error e = talmofss::handlers().get_tail_contents(path, &o, &a, contents, nullptr, Value(request));
    return std::make_tuple(e, o, a);
  };
  Value contents;
  auto [error, offset, amount] = tail("file://localhost/var/log/syslog", Value(-1), Value(1000), &contents);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(contents, Value("one\ntwo\n"));
  // "one\ntwo\n" is 8 bytes: the offset is where the next read begins and the amount is what was
  // read.
  EXPECT_EQ(offset, Value(std::int64_t{8}));
  EXPECT_EQ(amount, Value(std::int64_t{8}));

  // The next call from the returned offset gets only the new whole lines.
  std::ofstream(root_ / "var/log/syslog", std::ios::app) << "three\nfour\nhalf";
  std::tie(error, offset, amount) = tail("/var/log/syslog", offset, Value(1000), &contents);
  ASSERT_FALSE(error);
  EXPECT_EQ(contents, Value("three\nfour\n"));
  // The two whole lines are 6 + 5 = 11 bytes, so the offset moves from 8 to 19. It stops before
  // "half", which a later read will get once its line is finished.
  EXPECT_EQ(offset, Value(std::int64_t{19}));

  // From the end with a small amount: from the first whole line in it.
  std::tie(error, offset, amount) = tail("/var/log/syslog", Value(-1), Value(10), &contents);
  EXPECT_EQ(contents, Value("four\n"));

  fs::create_directories(root_ / "secret");
  write("/secret/key", "hidden\n");
  fs::create_symlink(root_ / "secret/key", root_ / "var/log/syslog.1");
  // These are a file outside the log directory, the same one reached by "..", a link that leads to
  // it, a relative path, an address in front of a wrong path, an address without a path, and one
  // without a host. They share one error, so the answer does not tell whether a file exists.
  for (const char* path : {"/secret/key", "/var/log/../../secret/key", "/var/log/syslog.1", "var/log/syslog",
                           "file://localhost/secret/key", "file://localhost", "file:///var/log/syslog"}) {
    Value got;
    auto [e, o, a] = tail(path, Value(0), Value(100), &got);
    EXPECT_EQ(e, "FILE_NOT_FOUND_ERR") << path;
    EXPECT_TRUE(got.is_null()) << path;
  }
  // The listed log replaced by a link out of its directory is refused too.
  fs::remove(root_ / "var/log/syslog");
  fs::create_symlink(root_ / "secret/key", root_ / "var/log/syslog");
  EXPECT_EQ(std::get<0>(tail("/var/log/syslog", Value(0), Value(100), &contents)), "FILE_NOT_FOUND_ERR");

  // Another computer without a proxied session: refused before any contact.
  EXPECT_EQ(std::get<0>(tail("file://192.0.2.55/var/log/syslog", Value(0), Value(100), &contents)),
            "NOT_ENOUGH_PRIVS_ERR");
}

}  // namespace
