/*
 * Feeds fixed text to the parsers that describe a host and compares what they make of it. The
 * inputs have the layout of /proc/cpuinfo, /proc/meminfo, /etc/machine-info and os-release, so
 * results don't depend on the machine running them.
 */
#include <gtest/gtest.h>

#include "talmofss/host_description.h"

using namespace talmofss;

TEST(HostDescription, BrandStringCleanUps) {
  // A trailing clock is cut when a blank precedes it and it has a decimal point; "@3.00GHz" and
  // "3GHz" therefore stay.
  struct Case {
    const char* brand;
    const char* expected;
  } cases[] = {
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "Intel\u00AE Xeon\u00AE CPU E5-2680 v4"},
      {"Odd @CPU @ 2.40GHz", "Odd @CPU"},
      {"CPU @3.00GHz", "CPU @3.00GHz"},
      {"Intel(R) Core(TM)2 Duo CPU  T7700  2.40GHz", "Intel\u00AE Core(TM)2 Duo CPU T7700"},
      {"AMD EPYC 7B13 64-Core Processor", "AMD EPYC 7B13 64-Core Processor"},
      {"Some    CPU 3.0GHz", "Some CPU"},
      {"CPU 3GHz", "CPU 3GHz"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_brand_string(c.brand), c.expected) << c.brand;
}

TEST(HostDescription, ProcessorKindFromNameTableOrBrand) {
  const std::string core_duo =
      "vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 14\nstepping\t: 8\nmodel name\t: Genuine Intel(R) CPU "
      "T2400 @ 1.83GHz\n";
  // Family 6, model 14 is found by number, so the brand text is ignored and the processor count
  // picks the ending.
  EXPECT_EQ(cpu_kind_from(core_duo, 1), "Intel Core Solo");
  EXPECT_EQ(cpu_kind_from(core_duo, 2), "Intel Core Duo");
  EXPECT_EQ(cpu_kind_from(core_duo, 4), "Intel Core Unknown");
  const std::string other =
      "vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\nstepping\t: 7\n"
      "model name\t: Intel(R) Xeon(R) Gold 6230 CPU 2.10GHz\n";
  EXPECT_EQ(cpu_kind_from(other, 8), "Intel\u00AE Xeon\u00AE Gold 6230 CPU");
  EXPECT_EQ(cpu_kind_from("", 1), "");
}

TEST(HostDescription, ClockPrefersMaximumFrequencyAndCapsAt32Bits) {
  // The first text is in kHz and the second in MHz: 2400000 * 1000 gives 2400000000.
  EXPECT_EQ(cpu_hz_from("2400000\n", "cpu MHz\t\t: 1200.000\n"), 2400000000u);
  EXPECT_EQ(cpu_hz_from("0\n", "cpu MHz\t\t: 1200.000\n"), 1200000000u);
  EXPECT_EQ(cpu_hz_from("", "cpu MHz\t\t: 1200.5\n"), 1200500000u);
  // 5000000 kHz is 5000000000 Hz, above the 32-bit maximum, so the result stops at 4294967295
  // instead of wrapping.
  EXPECT_EQ(cpu_hz_from("5000000", ""), 4294967295u);
  EXPECT_EQ(cpu_hz_from("", ""), 0u);
}

TEST(HostDescription, MemoryAndNames) {
  EXPECT_EQ(ram_bytes_from_meminfo("MemTotal:       16384 kB\nMemFree: 1 kB\n"), 16384u * 1024u);
  EXPECT_EQ(ram_bytes_from_meminfo("garbage"), 0u);
  EXPECT_EQ(pretty_hostname_from("CHASSIS=server\nPRETTY_HOSTNAME=\"Render Node 1\"\n"), "Render Node 1");
  EXPECT_FALSE(pretty_hostname_from("CHASSIS=server\n"));
}

TEST(HostDescription, OsReleaseVersionText) {
  EXPECT_EQ(system_version_from_os_release("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"), "Debian GNU/Linux 12");
  EXPECT_EQ(system_version_from_os_release("NAME=Fedora\nVERSION_ID=40\nBUILD_ID=rolling\n"),
            "Fedora 40 (Build rolling)");
  EXPECT_FALSE(system_version_from_os_release("ID=arch\n"));
}
