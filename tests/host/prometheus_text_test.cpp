// The /metrics text of published gauge sets: names, labels, values and
// escaping, and what is left out rather than written wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "keelhub/libkeelhubcommon.h"
#include "prometheus_text.h"

namespace {

using keelhub::gauges::Family;
using keelhub::gauges::Published;
using keelhub::gauges::Sample;

// The fixed time 1700000000 is what the timestamp line in the second test has to show. The pages
// in kCases hold no timestamp line, since published_text writes the families alone.
Published set(const std::string& source, std::vector<Family> families) { return {source, 1700000000, families}; }

// One row of the table: what is printed when the row fails, and page is the exact text expected,
// so block order, spacing and the final line feed all count.
struct Case {
  const char* what;
  std::vector<Published> published;
  std::string page;
};

// Fed to vorn_a below, whose three samples are NaN, +Inf and -Inf. With all three dropped, its
// HELP and TYPE lines must go too.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A family is written as name, help and samples, and a sample as labels, then value: {{{}, 3}} is
// one sample without labels whose value is 3. Where something is left out, a good entry stands
// beside the bad ones, to show that only the bad are dropped: of the five vorn_x samples with odd
// labels, just _volume="c" with value 4 is printed. vorn_cpu_usage_ratio is refused as a published
// name because metrics_text writes that family from the history. New rows belong at the end, as
// the promtool test picks rows by index.
const Case kCases[] = {
    {"labels in order, integers and fractions as they are",
     {set("p", {{"vorn_volume_free_bytes",
                 "Free space.",
                 {{{{"volume", "vol1"}}, 1099511627776.0}, {{{"volume", "vol2"}}, 0.25}}}})},
     "# HELP vorn_volume_free_bytes Free space.\n# TYPE vorn_volume_free_bytes gauge\n"
     "vorn_volume_free_bytes{volume=\"vol1\"} 1099511627776\nvorn_volume_free_bytes{volume=\"vol2\"} 0.25\n"},
    {"a sample without labels, several labels joined by commas",
     {set("p", {{"vorn_registry_computers", "Computers.", {{{}, 3}}},
                {"vorn_computer_reachable", "Reachable.", {{{{"address", "10.0.0.2"}, {"computer", "ctl b"}}, 0}}}})},
     "# HELP vorn_registry_computers Computers.\n# TYPE vorn_registry_computers gauge\nvorn_registry_computers 3\n"
     "# HELP vorn_computer_reachable Reachable.\n# TYPE vorn_computer_reachable gauge\n"
     "vorn_computer_reachable{address=\"10.0.0.2\",computer=\"ctl b\"} 0\n"},
    {"label values escape backslash, quote and line feed; help escapes backslash and line feed",
     {set("p", {{"vorn_volume_running", "One \"line\"\\two\nthree", {{{{"volume", "a\"b\\c\nd"}}, 1}}}})},
     "# HELP vorn_volume_running One \"line\"\\\\two\\nthree\n# TYPE vorn_volume_running gauge\n"
     "vorn_volume_running{volume=\"a\\\"b\\\\c\\nd\"} 1\n"},
    {"label values in UTF-8 and with braces pass unchanged",
     {set("p", {{"vorn_volume_running", "h", {{{{"volume", "Проект {x}=1,"}}, 1}}}})},
     "# HELP vorn_volume_running h\n# TYPE vorn_volume_running gauge\nvorn_volume_running{volume=\"Проект {x}=1,\"} "
     "1\n"},
    {"a metric name that is not one, or that is one of the history families, is left out",
     {set("p", {{"vorn-volume", "h", {{{}, 1}}},
                {"1vorn", "h", {{{}, 1}}},
                {"", "h", {{{}, 1}}},
                {"vorn_cpu_usage_ratio", "h", {{{}, 1}}},
                {"vorn:ok_name", "h", {{{}, 2}}}})},
     "# HELP vorn:ok_name h\n# TYPE vorn:ok_name gauge\nvorn:ok_name 2\n"},
    {"a sample with a bad, reserved or repeated label name is left out, its family stays",
     {set("p", {{"vorn_x",
                 "h",
                 {{{{"1volume", "a"}}, 1},
                  {{{"vol-ume", "a"}}, 1},
                  {{{"__name__", "a"}}, 1},
                  {{{"volume", "a"}, {"volume", "b"}}, 1},
                  {{{"_volume", "c"}}, 4}}}})},
     "# HELP vorn_x h\n# TYPE vorn_x gauge\nvorn_x{_volume=\"c\"} 4\n"},
    {"values that are not finite have no line; a family without lines has no block",
     {set(
         "p",
         {{"vorn_a", "h", {{{}, kNaN}, {{}, kInf}, {{}, -kInf}}}, {"vorn_b", "h", {}}, {"vorn_c", "h", {{{}, -1.5}}}})},
     "# HELP vorn_c h\n# TYPE vorn_c gauge\nvorn_c -1.5\n"},
    {"one family from two sources is one block under the first help",
     {set("a", {{"vorn_x", "first", {{{{"source", "a"}}, 1}}}}),
      set("b", {{"vorn_x", "second", {{{{"source", "b"}}, 2}}}})},
     "# HELP vorn_x first\n# TYPE vorn_x gauge\nvorn_x{source=\"a\"} 1\nvorn_x{source=\"b\"} 2\n"},
};

TEST(PublishedGauges, TextOfEachCase) {
  for (const Case& c : kCases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the results of those after it.
    EXPECT_EQ(keelhubd::published_text(c.published), c.page) << c.what;
  }
}

TEST(PublishedGauges, EachSourceHasItsTimeAfterTheHistoryFamilies) {
  // The history holds 2500 where the page must say 0.25, a factor of 10000. Its time is five
  // seconds later than that of the published set, so a mix-up of the two times would show.
  keelhub::history::Latest cpu{"history", 1700000005, {2500.0}};
  // The quote in the source name checks that the source label of the timestamp line is escaped
  // like other label values.
  const std::string page =
      keelhubd::metrics_text({cpu}, {set("keelhub_tal\"mofss", {{"vorn_registry_computers", "h", {{{}, 2}}}})});
  // The line feeds at both ends make the search match a whole line, not a part of a longer one
  // such as a HELP text or a value with more digits.
  const std::size_t cpu_at = page.find("\nvorn_cpu_usage_ratio 0.25\n");
  const std::size_t time_at =
      page.find("\nvorn_gauges_timestamp_seconds{source=\"keelhub_tal\\\"mofss\"} 1700000000\n");
  const std::size_t registry_at = page.find("\nvorn_registry_computers 2\n");
  // These must stop the test: npos is the largest size_t, so a missing registry line would
  // otherwise pass the order check below.
  ASSERT_NE(cpu_at, std::string::npos) << page;
  ASSERT_NE(time_at, std::string::npos) << page;
  ASSERT_NE(registry_at, std::string::npos) << page;
  EXPECT_LT(time_at, registry_at) << page;
}

// What Prometheus's own checker says of every case together.
TEST(PublishedGauges, PromtoolAcceptsThePage) {
  // GTEST_SKIP returns from the test, so a machine without promtool reports a skip and not a
  // failure.
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
  // The cases whose families no other of them repeats.
  std::vector<Published> all;
  // Indexes into kCases, counted from 0; a row inserted or moved there changes what is checked
  // here.
  for (std::size_t i : {0U, 1U, 3U, 5U, 7U}) {
    all.insert(all.end(), kCases[i].published.begin(), kCases[i].published.end());
  }
  const std::string page = keelhubd::metrics_text({}, all);
  std::string out, err;
  // promtool check metrics reads the page from its standard input, so no temporary file is needed.
  const int status = launch_task_with_input_and_environment("/usr/bin/promtool", {"check", "metrics"}, page,
                                                            {{"PATH", "/usr/bin:/bin"}}, &out, &err);
  EXPECT_EQ(status, 0) << out << err << page;
}

}  // namespace
