// Parsing and writing volume configuration files of 10 to 10,000 stripe
// groups, as time per kilobyte of file, next to a plain read (and a plain
// atomic write) of the same bytes. Parsing and writing must stay linear in
// the file's size: at the end the program prints, for each operation, the
// time per kilobyte at 10,000 groups against that at 100. The fuzz target's
// seed texts, parsed (and written) from memory, show the cost of small
// hand-written files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace {

// One set of generated configuration files, built before the first benchmark runs, feeds all the
// timings. volumeText renders a volume as text, Volumes stores it at four sizes under a temporary
// root, and the benchmarks reach the files by name or path. After its loop a benchmark hands the
// size recorded at generation to perKilobyte, which attaches the time/KB counter. FlatnessReporter
// collects that counter as runs are reported and compares two of the sizes once all runs are done.
constexpr int kNodesPerGroup = 4;

// A volume of `groups` stripe groups of kNodesPerGroup LUNs each, the first
// one holding metadata and journal, in the text this system writes.
std::string volumeText(int groups) {
  plist::Dictionary globals{{"Quotas", true},         {"FileLocks", true},       {"WindowsSecurity", false},
                            {"FsBlockSize", 4096},    {"JournalSize", 16 << 20}, {"BufferCacheSize", 32 << 20},
                            {"InodeCacheSize", 8192}, {"MaxLogSize", 4 << 20},   {"MaxLogs", 4},
                            {"MaxConnections", 40},   {"ThreadPoolSize", 32},    {"AllocationStrategy", "Round"},
                            {"Debug", "00000000"}};
  plist::Array disks, stripeGroups;
  for (int g = 0; g < groups; ++g) {
    char name[32];
    // Zero padding keeps the text per group almost the same length, Pool00007 as long as
    // Pool09999, so the file grows in step with the group count and times per kilobyte can be
    // compared between sizes.
    std::snprintf(name, sizeof name, "Pool%05d", g);
    plist::Array nodes;
    for (int n = 0; n < kNodesPerGroup; ++n) {
      char lun[32];
      std::snprintf(lun, sizeof lun, "Lun%05d_%d", g, n);
      // Each LUN is entered twice, as a disk of the volume and as a node of its group, joined by
      // the LUN name. 10,000 groups thus give 40,000 disks and 40,000 nodes.
      disks.emplace_back(plist::Dictionary{
          {"Disk", lun}, {"Status", true}, {"Type", "DataDisk"}, {"_id_", std::string("Disk_") + lun}});
      nodes.emplace_back(
          plist::Dictionary{{"_id_", std::string("Node_") + lun}, {"NodeDiskDevice", lun}, {"NodeRotationIndex", n}});
    }
    const bool meta = g == 0;
    plist::Dictionary group{{"StripeGroup", name}, {"Status", true},       {"Exclusive", meta},
                            {"Metadata", meta},    {"Journal", meta},      {"Read", true},
                            {"Write", true},       {"StripeBreadth", 256}, {"MultiPathMethod", "Rotate"}};
    // Group 0 is the exclusive one and has no Affinity; the others use their own name for it.
    if (!meta) group.set("Affinity", name);
    group.set("Nodes", std::move(nodes));
    group.set("_id_", std::string("StripeGroup_") + name);
    stripeGroups.emplace_back(std::move(group));
  }
  plist::Dictionary volume{
      {"_id_", "Volume_Bench"},
      {"Name", "Bench"},
      {"Globals", std::move(globals)},
      {"DiskTypes",
       plist::Array{plist::Dictionary{
           {"DiskType", "DataDisk"}, {"Sectors", 3907029168}, {"SectorSize", 512}, {"_id_", "DiskType_DataDisk"}}}},
      {"Disks", std::move(disks)},
      {"StripeGroups", std::move(stripeGroups)}};
  auto text = TalmoCFGParser::parserWithDict(volume).configFileRepresentation();
  if (!text) std::abort();
  return *text;
}

struct Volumes {
  std::string root;
  std::map<int, std::size_t> sizes;  // groups -> bytes of the file

  Volumes() {
    char tmpl[] = "/tmp/cfg-bench-XXXXXX";
    root = mkdtemp(tmpl);
    // The parsers are later given a bare name such as Bench100, so this root has to stay set for
    // as long as the benchmarks run.
    platform::set_root(root);
    std::filesystem::create_directories(root + "/Library/Filesystems/Vorn/config");
    for (int groups : {10, 100, 1000, 10000}) {
      const std::string text = volumeText(groups);
      if (!platform::replace_file_atomically(path(groups), text, 022)) std::abort();
      // Recorded once, as the divisor for time per kilobyte; the benchmarks that rewrite a file
      // leave it unchanged.
      sizes[groups] = text.size();
    }
  }
  ~Volumes() { std::filesystem::remove_all(root); }
  static std::string name(int groups) { return "Bench" + std::to_string(groups); }
  std::string path(int groups) const { return root + "/Library/Filesystems/Vorn/config/" + name(groups) + ".cfg"; }
};

// Built on the first call and destroyed at normal exit, which removes the temporary tree. BM_Parse
// creates its parser before it calls this, so it depends on the earlier call in main.
Volumes& volumes() {
  static Volumes v;
  return v;
}

// Call this after the timing loop, when the iteration count is final. The rate flag gives
// kilobytes times iterations per second, and the invert flag turns that into seconds per kilobyte:
// 2048 bytes read 1000 times in 10 ms is 200,000 KB/s, so 0.000005 s, or 5 us, per KB.
void perKilobyte(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["KB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["time/KB"] = benchmark::Counter(
      static_cast<double>(bytes) / 1024.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlainRead(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const std::string path = volumes().path(groups);
  for (auto _ : state) {
    // A new string for each pass, so that the cost of growing the buffer is part of every read.
    std::string text;
    if (!platform::read_whole_file(path, &text)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(text.data());
  }
  perKilobyte(state, volumes().sizes[groups]);
}

void BM_Parse(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  auto parser = TalmoCFGParser::parserForFile(Volumes::name(groups));
  if (!parser) return state.SkipWithError("no parser");
  for (auto _ : state) {
    // The same parser object parses again on each pass; creating it stays outside the timing.
    if (!parser->parse()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parser->dictionary().size());
  }
  perKilobyte(state, volumes().sizes[groups]);
}

void BM_Representation(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  auto parser = TalmoCFGParser::parserForFile(Volumes::name(groups));
  // Parsing happens once, untimed, so the loop measures only turning the parsed dictionary back
  // into text.
  if (!parser || !parser->parse()) return state.SkipWithError("parse failed");
  for (auto _ : state) {
    auto text = parser->configFileRepresentation();
    benchmark::DoNotOptimize(text->data());
  }
  perKilobyte(state, volumes().sizes[groups]);
}

void BM_PlainAtomicWrite(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  std::string text;
  platform::read_whole_file(volumes().path(groups), &text);
  // Puts back the bytes just read from this path, so the file keeps its content and its recorded
  // size still holds.
  for (auto _ : state)
    if (!platform::replace_file_atomically(volumes().path(groups), text, 022)) state.SkipWithError("write failed");
  perKilobyte(state, volumes().sizes[groups]);
}

void BM_WriteConfiguration(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  auto parser = TalmoCFGParser::parserForFile(Volumes::name(groups));
  if (!parser || !parser->parse()) return state.SkipWithError("parse failed");
  for (auto _ : state)
    if (!parser->writeConfiguration()) state.SkipWithError("write failed");
  perKilobyte(state, volumes().sizes[groups]);
}

// The texts of the parser's fuzz seed corpus (written by hand: comments,
// odd case and spacing, quirks), parsed from memory as the fuzz target
// does, and written back.
const std::vector<std::string>& seedTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(KEELHUB_CFG_SEED_CORPUS)) {
      std::string text;
      if (platform::read_whole_file(entry.path().string(), &text)) out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

void BM_ParseSeedTexts(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const auto& text : seedTexts()) bytes += text.size();
  if (bytes == 0) return state.SkipWithError("no seed corpus at " KEELHUB_CFG_SEED_CORPUS);
  // Some texts lack parts: their error lines are not what is measured.
  talmo::logging::set_errors_enabled(false);
  for (auto _ : state) {
    for (const auto& text : seedTexts()) {
      TalmoCFGParser parser;
      benchmark::DoNotOptimize(parser.parseText(text));
      if (state.range(0)) benchmark::DoNotOptimize(parser.configFileRepresentation());
    }
  }
  talmo::logging::set_errors_enabled(true);
  perKilobyte(state, bytes);
}

// These counts must match the ones Volumes generates: for any other count there is no file, and
// looking up its size would insert a zero. The argument name matters too, as Finalize looks for
// keys such as "groups:100".
void sizes(benchmark::internal::Benchmark* b) {
  for (int groups : {10, 100, 1000, 10000}) b->Arg(groups);
  b->ArgName("groups")->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PlainRead)->Apply(sizes);
BENCHMARK(BM_Parse)->Apply(sizes);
BENCHMARK(BM_Representation)->Apply(sizes);
BENCHMARK(BM_PlainAtomicWrite)->Apply(sizes);
BENCHMARK(BM_WriteConfiguration)->Apply(sizes);
BENCHMARK(BM_ParseSeedTexts)->ArgName("written")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The console report, and at the end the growth of time per kilobyte from
// 100 to 10,000 groups for each operation.
class FlatnessReporter : public benchmark::ConsoleReporter {
 public:
  // Colour is used only when standard output is a terminal; a pipe or file gets plain columns.
  FlatnessReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  // With repetitions the median counts, otherwise the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.aggregate_name == "median";
      // Plain runs have an empty aggregate name; this drops the mean, the deviation and other
      // aggregates except the median.
      if (!median && !run.aggregate_name.empty()) continue;
      auto it = run.counters.find("time/KB");
      if (it == run.counters.end()) continue;
      auto& slot = perKB_[run.run_name.function_name][run.run_name.args];
      // A new slot starts as zero and false. Plain runs overwrite one another until a median
      // arrives, and after that only another median can replace it.
      if (median || !slot.second) slot = {it->second.value, median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\ntime per KB, 10,000 groups against 100 (must stay within 1.5x):\n");
    for (const auto& [name, byArgs] : perKB_) {
      auto small = byArgs.find("groups:100"), large = byArgs.find("groups:10000");
      // A command-line filter may have left out one of the two sizes; such an operation gets no
      // line.
      if (small == byArgs.end() || large == byArgs.end()) continue;
      // Both values are in seconds per kilobyte, so the unit cancels out: 2.0 us against 2.6 us
      // prints x1.30, while 3.2 us would print x1.60 and the mark. The mark is only text and does
      // not change the exit status.
      const double ratio = large->second.first / small->second.first;
      std::printf("  %-24s %8.3f us/KB -> %8.3f us/KB  x%.2f%s\n", name.c_str(), small->second.first * 1e6,
                  large->second.first * 1e6, ratio, ratio > 1.5 ? "  NOT FLAT" : "");
    }
  }

 private:
  // function -> args -> (time per KB, from a median)
  std::map<std::string, std::map<std::string, std::pair<double, bool>>> perKB_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before volumes(), so a mistyped option ends the program without first generating the
  // large files.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  volumes();
  FlatnessReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
