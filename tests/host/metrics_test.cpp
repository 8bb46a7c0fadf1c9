// GET /metrics of a real keelhubd: the latest history samples as
// Prometheus text that promtool accepts, under the commands'
// authentication, and open on loopback only when asked to be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keelhub/history.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/daemon_fixture.h"

namespace {

using plist::Array;
using plist::Value;

// Seeds a history store under the fixture's root, starts the daemon on that root, scrapes it with
// raw HTTP and checks the status line, the exact metric lines and promtool's verdict. The samples
// are written from the test's own process, so both tests seed before they start the daemon. One
// test scrapes as an administrator; the other walks through the refusals, then restarts the daemon
// with the loopback option.
class Metrics : public ::testing::Test {
 protected:
  // Samples in the daemon's store, written as its idle calls would.
  void seed() {
    // The store functions run in this process, so its root has to point at the daemon's tree while
    // they write.
    platform::set_root(d.root);
    EXPECT_FALSE(do_update_history_data(Array{Value(2500), Value(1000), Value("")}, nullptr));
    // The quote in the name forces label escaping: the page must show volume="vol\"1", with the
    // "history_" prefix gone. 500 comes out as 0.05, a ratio in ten-thousandths.
    EXPECT_FALSE(do_update_named_history_data("history_vol\"1", Array{Value(500), Value(4096), Value(8192)}, nullptr));
    EXPECT_FALSE(do_update_named_history_data("scratch", Array{Value(""), Value(7.5)}, nullptr));
    keelhub::history::close_store();
    platform::set_root("");
  }
  std::string get(const std::string& headers) {
    // Each header passed in must bring its own CRLF, since the one appended last is the blank line
    // that ends the request head.
    return d.raw_http("GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers + "\r\n");
  }
  static std::string body_of(const std::string& reply) {
    // A reply without the blank line yields an empty body; otherwise the 4 skips the separator
    // itself.
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }
  // promtool's verdict on a page: its exit status and what it printed.
  static std::pair<int, std::string> promtool(const std::string& page) {
    std::string out, err;
    const int status = launch_task_with_input_and_environment("/usr/bin/promtool", {"check", "metrics"}, page,
                                                              {{"PATH", "/usr/bin:/bin"}}, &out, &err);
    return {status, out + err};
  }
  static std::size_t entries(const std::string& directory) {
    // With the error code a missing or unreadable directory counts as 0 instead of throwing.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(directory, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  std::string basic(const std::string& user_password) {
    return "Authorization: Basic " + platform::base64_encode(user_password) + "\r\n";
  }

  DaemonFixture d;
};

TEST_F(Metrics, LatestSamplesAsPrometheusTextForAnAdministrator) {
  seed();
  d.start();
  // Counted after the start and before the scrape, so a difference at the end can only come from
  // later activity.
  const std::size_t sessions = entries(d.path("/var/keelhubd/sessions"));
  const std::string reply = get("Authorization: " + d.basic_admin() + "\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply;
  const std::string page = body_of(reply);
  // The newlines on both sides pin the whole line: the stored 2500 must read exactly 0.25.
  EXPECT_NE(page.find("\nvorn_cpu_usage_ratio 0.25\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nvorn_network_throughput_bytes_per_second 1000\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("vorn_fibre_throughput_bytes_per_second"), std::string::npos) << "a gap has no line\n" << page;
  EXPECT_NE(page.find("vorn_fsm_resident_memory_bytes{volume=\"vol\\\"1\"} 4096\n"), std::string::npos) << page;
  EXPECT_NE(page.find("vorn_fsm_cpu_usage_ratio{volume=\"vol\\\"1\"} 0.05\n"), std::string::npos) << page;
  EXPECT_NE(page.find("vorn_history_value{store=\"scratch\",series=\"v2\"} 7.5\n"), std::string::npos) << page;
  EXPECT_NE(page.find("# TYPE vorn_history_sample_timestamp_seconds gauge\n"), std::string::npos) << page;
  auto [status, verdict] = promtool(page);
  EXPECT_EQ(status, 0) << verdict << page;

  // A password opens no session that outlives the scrape.
  EXPECT_EQ(entries(d.path("/var/keelhubd/sessions")), sessions);
}

TEST_F(Metrics, RefusedWithoutAnAdministratorUnlessOpenOnLoopback) {
  seed();
  d.start();
  EXPECT_EQ(get("").rfind("HTTP/1.1 401", 0), 0u);
  EXPECT_EQ(get(basic("admin:wrong")).rfind("HTTP/1.1 401", 0), 0u);
  // Valid credentials without the admin right give 403, where missing or wrong ones give 401.
  EXPECT_EQ(get(basic("guest:" + d.guest_password)).rfind("HTTP/1.1 403", 0), 0u);
  // Sent without credentials, yet the answer is 405 and not 401: the method is judged first.
  EXPECT_EQ(d.raw_http("POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                .rfind("HTTP/1.1 405", 0),
            0u);
  d.stop();

  d.start({"--metrics-on-loopback"});
  const std::string open = get("");
  ASSERT_EQ(open.rfind("HTTP/1.1 200", 0), 0u) << open;
  EXPECT_EQ(promtool(body_of(open)).first, 0) << body_of(open);
}

}  // namespace
