// NLog and NError: the once-per-process marker test, the line formats and
// the %@ placeholder over every property-list type.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/talmo_logging.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/value.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// A private root whose log lines are copied to a file; tracing state fresh.
class Logging : public ::testing::Test {
 protected:
  // Tracing is reset last, so the first log call of the test looks for the marker under the new
  // root and not under an earlier one.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "logging-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // mkdtemp replaces the XXXXXX in place, so the pattern now holds the real path.
    root_ = pattern;
    // Only the marker's directory is made here; whether the marker itself exists is up to each
    // test.
    fs::create_directories(root_ + "/var/keelhubd");
    platform::set_root(root_);
    platform::set_log_file(root_ + "/log");
    talmo::logging::reset_for_tests();
  }
  // Root and log file are switched back before the directory goes, so nothing logged later is
  // directed into a deleted tree.
  void TearDown() override {
    talmo::logging::reset_for_tests();
    platform::set_log_file("");
    platform::set_root("");
    fs::remove_all(root_);
  }

  std::string marker() const { return root_ + "/var/keelhubd/enable_vorn_logging"; }
  void create_marker() const { std::ofstream(marker()) << "on"; }

  // Reads the file afresh at each call. If nothing has been logged and the file doesn't exist, the
  // stream fails to open and the result is empty.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(root_ + "/log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string prefix() const { return "vorn: [" + std::to_string(getpid()) + "/"; }

  std::string root_;
};

TEST_F(Logging, NoMarkerAtFirstCallKeepsTracingOffForGood) {
  // This call finds no marker and settles the matter for the process, so the marker created next
  // changes nothing. NError writes regardless of tracing, which leaves one line in total.
  NLog("first %d", 1);
  create_marker();
  NLog("second %d", 2);
  NError("broken %s", "thing");
  const auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(l[0], std::regex("vorn: \\[" + std::to_string(getpid()) + "/[0-9A-F]+\\] ERROR: broken thing")))
      << l[0];
}

TEST_F(Logging, MarkerAtFirstCallKeepsTracingOnAfterRemoval) {
  create_marker();
  // The path appears without quotes because a string given straight to %@ is printed bare; quotes
  // belong to strings inside containers.
  NLog("%s: Updated %@", "save_cached_data", Value("/var/run/vorn_x.plist"));
  fs::remove(marker());
  NLog("still %s", "on");
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex("vorn: \\[[0-9]+/[1-9A-F][0-9A-F]*\\] save_cached_data: Updated /var/run/vorn_x.plist")))
      << l[0];
  // Skips the bracketed prefix: find gives the position of "] ", and adding 2 steps past it.
  EXPECT_EQ(l[1].substr(l[1].find("] ") + 2), "still on");
}

TEST_F(Logging, MarkerOfAnyTypeCounts) {
  // A directory in the marker's place is enough, so the test is for existence and not for a
  // regular file.
  fs::create_directories(marker());
  NLog("a directory switches it on");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Logging, ThreadsHaveDistinctIdentitiesAndOneProcessId) {
  create_marker();
  std::thread a([] { NLog("from a"); });
  std::thread b([] { NLog("from b"); });
  // Both alive together, so their identities may not coincide.
  a.join();
  b.join();
  NLog("from main");
  std::set<std::string> identities;
  for (const std::string& line : lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("^vorn: \\[([0-9]+)/([0-9A-F]+)\\] ")));
    EXPECT_EQ(m[1], std::to_string(getpid()));
    identities.insert(m[2]);
  }
  // Three threads log, but only two identities are certain. The main thread outlives both others
  // and so differs from each, while one of them may end before the other starts and leave its
  // identity free for reuse.
  EXPECT_GE(identities.size(), 2u);
}

TEST_F(Logging, UnformattableMessageIsLoggedAsNull) {
  // No marker exists here, and the line still appears because errors don't depend on tracing.
  NError(nullptr);
  ASSERT_EQ(lines().size(), 1u);
  // Compares the line with its own prefix plus the expected text, so the process and thread
  // numbers don't matter but everything after them does.
  EXPECT_EQ(lines()[0], lines()[0].substr(0, lines()[0].find("] ") + 2) + "ERROR: null");
}

// %@ and the printf conversions through the formatter NLog and NError use.
plist::Data bytes(std::initializer_list<std::uint8_t> b) { return plist::Data{std::vector<std::uint8_t>(b)}; }

TEST(LoggingFormat, ObjectPlaceholderRendersEveryType) {
  using talmo::logging::format;
  // Three kinds of null are kept apart by type: an empty Value, a null pointer to a Value and a
  // null C string. They must all print as (null).
  const Value nothing;
  const Value* null_value = nullptr;
  const char* null_text = nullptr;
  // The large unsigned number is 2^64 - 1, which a signed 64-bit integer can't hold. Data is
  // grouped by four bytes, so five bytes give "deadbeef 01", and 86400 seconds is one day after
  // the 1970 epoch.
  struct {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"string", format("[%@]", {Value("abc")}), "[abc]"},
      {"C string", format("[%@]", {"abc"}), "[abc]"},
      {"integer", format("[%@]", {Value(-42)}), "[-42]"},
      {"large unsigned", format("[%@]", {Value(std::uint64_t(18446744073709551615ull))}), "[18446744073709551615]"},
      {"real", format("[%@]", {Value(2.5)}), "[2.5]"},
      {"boolean", format("[%@ %@]", {Value(true), Value(false)}), "[1 0]"},
      {"data", format("[%@]", {Value(bytes({0xde, 0xad, 0xbe, 0xef, 0x01}))}), "[<deadbeef 01>]"},
      {"date", format("[%@]", {Value(plist::Date{86400})}), "[1970-01-02 00:00:00 +0000]"},
      {"null value", format("[%@]", {nothing}), "[(null)]"},
      {"null pointer", format("[%@]", {null_value}), "[(null)]"},
      {"null C string", format("[%@ %s]", {null_text, null_text}), "[(null) (null)]"},
      {"plain number", format("[%@]", {7}), "[7]"},
      {"array", format("%@", {Value(Array{"a b", 1})}), "(\n    \"a b\",\n    1\n)"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

  // Nested containers: every element shows, strings with spaces are quoted.
  const Value nested = Dictionary{{"name", "vol 1"}, {"luns", Array{1, "two", Dictionary{{"x", 2.5}}}}, {"on", true}};
  const std::string dict = format("%@", {nested});
  // Looks for pieces instead of the whole text, which leaves key order and indentation open. The
  // true value shows as 1.
  for (const char* part : {"name = \"vol 1\";", "luns = (", "two", "x = 2.5;", "on = 1;"}) {
    EXPECT_NE(dict.find(part), std::string::npos) << part << " in " << dict;
  }
}

TEST(LoggingFormat, WrongOrMissingArgumentsNeverCrash) {
  using talmo::logging::format;
  const Value v = Dictionary{{"k", "v"}};
  // An argument of the wrong type is printed as what it is, so %d with "text" gives text. %n
  // prints nothing and uses up no argument, which is why the 5 is left for %d. A lone % at the end
  // stays as written, and %05.1f turns 2.25 into 002.2, padded with zeros to five characters.
  struct {
    std::string got, want;
  } rows[] = {
      {format("%d|%s|%x", {"text", 12, "z"}), "text|12|z"},
      {format("%s and %d", {}), "(missing) and (missing)"},
      {format("%n%d", {5}), "5"},
      {format("%5d|%-4s|%.2f|%05.1f", {42, "ab", 3.14159, 2.25}), "   42|ab  |3.14|002.2"},
      {format("%ld %lld %zu %u", {1L, 2LL, std::size_t(3), 4u}), "1 2 3 4"},
      {format("%X %x", {255, 255}), "FF ff"},
      {format("100%% %s", {v}), "100% {\n    k = v;\n}"},
      {format("%.3s", {"abcdef"}), "abc"},
      {format("trailing %", {1}), "trailing %"},
      {format("%s", {Value("plist string")}), "plist string"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
