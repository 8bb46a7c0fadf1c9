// LUN listing and labeling against the simulated file system: its kzlabel
// tool, its port mapper's disk list, and a fake clock for the wait.
#include <gtest/gtest.h>

#include <memory>

#include "common/talmo_brov_disks.h"
#include "common/talmo_brov_interface.h"
#include "platform/clock.h"
#include "tests/computerproperties/simulated_computer.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// disk2 .. disk8: two small LUNs, two above the cap, one mid-size, two small.
const char kSan[] = "--luns 7 --size 2097152,2097152,4294967296,8589934592,4000000,2097152,2097152";

// Runs the label functions against seven simulated LUNs and a clock that only counts its sleeps,
// so waits of many seconds pass at once and can be measured exactly.
class LunLabels : public ::testing::Test {
 protected:
  void SetUp() override {
    computer_ = std::make_unique<cptest::SimulatedComputer>(kSan);
    clock_ = std::make_unique<platform::ScopedClock>(&fake_);
  }
  void TearDown() override {
    // The fake clock is taken out of use first, then the computer is shut down.
    clock_.reset();
    computer_.reset();
  }

  // Builds a request as update_kzlabels expects it: "disk2" becomes the _id_ "Disk_/dev/disk2",
  // the same _id_ the disk lists carry.
  static Value request(const char* id, Dictionary fields) {
    fields.set("_id_", Value(std::string("Disk_/dev/") + id));
    return Value(std::move(fields));
  }

  // Labels of the LUNs the name service lists, by device.
  std::map<std::string, std::string> listed_labels() {
    // Opens and closes its own connection, so it can be used between calls without upsetting
    // expect_released().
    int connection = open_fs_connection();
    Value disks;
    EXPECT_EQ(get_labeled_disks(connection, &disks), 0);
    close_fs_connection(connection);
    std::map<std::string, std::string> labels;
    for (const Value& d : *disks.array_if()) labels[d.get("blkDevName")->string_or()] = d.get("name")->string_or();
    return labels;
  }

  // Called after success and failure alike: whichever way a call ends, it must have closed its
  // connection and given up the admin lock.
  void expect_released() {
    EXPECT_TRUE(cptest::no_open_connections());
    EXPECT_TRUE(cptest::tqadmin_lock_is_free());
  }

  std::unique_ptr<cptest::SimulatedComputer> computer_;
  // Declared before clock_, which holds a pointer to it, so that it is destroyed after clock_.
  cptest::HookedClock fake_;
  std::unique_ptr<platform::ScopedClock> clock_;
};

TEST_F(LunLabels, ToolListingGivesEveryLunAndTheNameServiceOnlyLabeledOnesButUntitled) {
  computer_->label("Data /dev/rdisk3\nUntitled /dev/rdisk4\n");

  Value tool;
  // Despite its name this lists labeled LUNs too; the "unlabeled" field tells them apart.
  ASSERT_EQ(get_unlabeled_disks(&tool), 0);
  ASSERT_EQ(tool.array_if()->size(), 7u);
  const Value& unlabeled = (*tool.array_if())[0];
  EXPECT_EQ(unlabeled, (Dictionary{{"name", ""},
                                   {"_id_", "Disk_/dev/disk2"},
                                   {"blkDevName", "/dev/disk2"},
                                   {"hostNum", 0},
                                   {"lunID", 0},
                                   {"size", 2097152},
                                   {"sectorSize", 512},
                                   {"inquiryString", "FSSIM   VirtualLUN0001 1.0"},
                                   {"unlabeled", true},
                                   {"serialNumber", "FSSIM00000001"},
                                   {"maxSectors", 2097152}}))
      << unlabeled.describe();
  const Value& data = (*tool.array_if())[1];
  EXPECT_EQ(*data.get("name"), Value("Data"));
  EXPECT_EQ(*data.get("unlabeled"), Value(false));

  int connection = open_fs_connection();
  ASSERT_GE(connection, 0);
  Value service;
  EXPECT_EQ(get_labeled_disks(connection, &service), 0);
  close_fs_connection(connection);
  // Of the seven LUNs five have no label and "Untitled" is skipped, which leaves Data.
  ASSERT_EQ(service.array_if()->size(), 1u) << service.describe();
  const Value& listed = (*service.array_if())[0];
  const Array keys = [&] {
    Array k;
    for (const auto& [key, v] : *listed.dict_if()) k.emplace_back(key);
    return k;
  }();
  // The name service's entries have pathState but lack hostNum, unlabeled and maxSectors, so code
  // that takes either list can't count on those fields.
  EXPECT_EQ(keys, (Array{"_id_", "name", "blkDevName", "inquiryString", "serialNumber", "size", "sectorSize", "lunID",
                         "pathState"}));
  // The same LUN carries the same _id_ in both lists.
  EXPECT_EQ(*listed.get("_id_"), *data.get("_id_"));
  EXPECT_EQ(*listed.get("name"), Value("Data"));
  EXPECT_EQ(*listed.get("serialNumber"), *data.get("serialNumber"));
  EXPECT_EQ(*listed.get("inquiryString"), *data.get("inquiryString"));
  EXPECT_EQ(listed.get("size")->int_or(), 2097152);
  EXPECT_EQ(listed.get("sectorSize")->int_or(), 512);
  // lunID counts from 0, and disk3 is the second LUN.
  EXPECT_EQ(listed.get("lunID")->int_or(), 1);
  EXPECT_EQ(computer_->logged("get_labeled_disks: Skipping Pellworth preformatted 'Untitled' volume at /dev/disk4"), 1);

  // A port mapper without the type-23 list answers through the one-entry form.
  computer_->faults("refuse_type23\n");
  connection = open_fs_connection();
  Value single;
  EXPECT_EQ(get_labeled_disks(connection, &single), 0);
  // The fallback must give the same entries, so a caller can't tell which form answered.
  EXPECT_EQ(single, service);
  // A list cut off half-way: what was read stays, the status says so.
  computer_->faults("pm_drop_mid_reply types=23\n");
  Value cut("untouched");
  EXPECT_EQ(get_labeled_disks(connection, &cut), 100047);
  // The old value is replaced even on this error, here by an empty array as no entry had been
  // read. A refused connection, as further down, leaves the output alone.
  EXPECT_EQ(cut, Value(Array{}));
  EXPECT_EQ(computer_->logged("ERROR: get_labeled_disks: Error -1 iterating over list"), 1);
  close_fs_connection(connection);
  computer_->faults("");

  Value all("untouched");
  EXPECT_EQ(get_all_disks(-3, &all), 100005);
  EXPECT_EQ(all, Value("untouched"));
  EXPECT_EQ(computer_->logged("get_all_disks: called with illegal tqfsConnection (-3)"), 1);
  expect_released();
}

TEST_F(LunLabels, RemovesFirstThenWritesEveryLineCaseAndSeesTheLabels) {
  computer_->label("Old /dev/rdisk2\nKeep /dev/rdisk8\n");
  computer_->record_label_tool_calls();
  // disk4 is above the cap without permission, so its 1000 gives way to the cap. disk5 may exceed
  // the cap and names no size, so no number is written. disk6 and disk7 are below the cap and keep
  // their requested sizes, disk7 with permission given as "YES". truncRelabelName serves as the
  // label for disk6.
  const Value requests = Array{
      request("disk2", {{"name", ""}, {"oldName", "Old"}}),
      // The removed label goes to another LUN: only possible once removed.
      request("disk3", {{"name", "Old"}}),
      request("disk4", {{"name", "Big"}, {"size", 1000}}),
      request("disk5", {{"name", "Huge"}, {"AllowsLargerLUNCapactity", true}}),
      request("disk6", {{"truncRelabelName", "Trunc"}, {"size", 3000000}}),
      request("disk7", {{"name", "Part"}, {"AllowsLargerLUNCapactity", "YES"}, {"size", 1048576}}),
      // Not usable: skipped without a word.
      Dictionary{{"name", "Nothing"}},
      request("disk2", {{"name", 7}}),
  };
  bool written = false;
  EXPECT_EQ(update_kzlabels(requests, &written), 0);
  EXPECT_TRUE(written);

  const std::string label_file = "/Library/Filesystems/Vorn/config/kzlabels";
  // The order matters: list the LUNs, remove old labels, then write new ones. "Old" moves from
  // disk2 to disk3, so writing before removing would leave the label on two LUNs.
  EXPECT_EQ(computer_->tool_calls(),
            (std::vector<std::string>{"-x", "-f -u Old", "-f " + computer_->path(label_file)}));
  // Holds only the LUNs being labeled. Keep on disk8 isn't repeated here, yet it must survive, as
  // the listing below shows.
  EXPECT_EQ(computer_->read(label_file),
            "Old /dev/rdisk3\n"
            "Big /dev/rdisk4 4294965247\n"
            "Huge /dev/rdisk5\n"
            "Trunc /dev/rdisk6 3000000\n"
            "Part /dev/rdisk7 1048576\n");
  for (const char* line : {
           "update_kzlabels: 4. Added 'Old /dev/rdisk3' to kzlabels file",
           "update_kzlabels: 2. Added 'Big /dev/rdisk4 4294965247' to kzlabels file",
           "update_kzlabels: 1. Added 'Huge /dev/rdisk5' to kzlabels file",
           "update_kzlabels: 3. Added 'Trunc /dev/rdisk6 3000000' to kzlabels file",
           "update_kzlabels: 5. Added 'Part /dev/rdisk7 1048576' to kzlabels file",
           "update_kzlabels: Not writing disk /dev/disk2 to label file, it has no label",
           "update_kzlabels: Not writing disk /dev/disk8 to label file, it has no label",
           "update_kzlabels: Changed disk to /dev/rdisk3",
           "update_kzlabels: Noting that LUN 'Old' (disk id Disk_/dev/disk2) needs to be unlabeled",
           "update_kzlabels: Unlabeling Old appeared to succeed",
           "update_kzlabels: Found disk Keep, on try 0",
           "update_kzlabels: Done looking... Found disks, 0, 1",
       })
    EXPECT_EQ(computer_->logged(line), 1) << line;
  // The request without an _id_ leaves no trace in the log.
  EXPECT_EQ(computer_->logged("Nothing"), 0);
  // The labels are there at the first look, so there is no pause at all.
  EXPECT_EQ(fake_.slept(), std::chrono::milliseconds(0));

  EXPECT_EQ(listed_labels(), (std::map<std::string, std::string>{{"/dev/disk3", "Old"},
                                                                 {"/dev/disk4", "Big"},
                                                                 {"/dev/disk5", "Huge"},
                                                                 {"/dev/disk6", "Trunc"},
                                                                 {"/dev/disk7", "Part"},
                                                                 {"/dev/disk8", "Keep"}}));
  // The sector counts of the lines took effect.
  Value tool;
  ASSERT_EQ(get_unlabeled_disks(&tool), 0);
  std::map<std::string, std::int64_t> sizes;
  for (const Value& d : *tool.array_if()) sizes[d.get("name")->string_or()] = d.get("size")->int_or();
  // Big was 4294967296 sectors and now shows the capped count, while Huge keeps its full
  // 8589934592.
  EXPECT_EQ(sizes["Big"], 4294965247);
  EXPECT_EQ(sizes["Huge"], 8589934592);
  EXPECT_EQ(sizes["Trunc"], 3000000);
  EXPECT_EQ(sizes["Part"], 1048576);
  expect_released();
}

TEST_F(LunLabels, WaitsOnTheClockUntilTheNameServiceShowsTheLabels) {
  // The tool's labels take effect but the LUNs stay hidden from the name service until the fault
  // is cleared, which imitates a slow update.
  computer_->record_label_tool_calls(/*hide_luns_after_labeling=*/true);
  // The hook gets the number of sleeps so far. Tries 0, 1 and 2 fail with a one-second sleep after
  // each; the third sleep brings the LUNs back and try 3 finds the label.
  fake_.on_sleep = [&](int sleeps) {
    if (sleeps == 3) computer_->faults("");
  };
  bool written = false;
  EXPECT_EQ(update_kzlabels(Array{request("disk2", {{"name", "Late"}})}, &written), 0);
  EXPECT_TRUE(written);
  EXPECT_EQ(fake_.slept(), std::chrono::seconds(3));
  EXPECT_EQ(computer_->logged("update_kzlabels: Could not find disk Late on try 0"), 1);
  EXPECT_EQ(computer_->logged("update_kzlabels: Could not find disk Late on try 2"), 1);
  EXPECT_EQ(computer_->logged("update_kzlabels: Found disk Late, on try 3"), 1);
  // The last number counts the tries made, so success on try 3 shows as 4.
  EXPECT_EQ(computer_->logged("update_kzlabels: Done looking... Found disks, 0, 4"), 1);
  expect_released();
}

TEST_F(LunLabels, LabelsNeverShownEndWith100022AfterTwentyTries) {
  // A LUN labeled "Untitled" is never listed by the name service.
  bool written = false;
  EXPECT_EQ(update_kzlabels(Array{request("disk3", {{"name", "Untitled"}})}, &written), 100022);
  // The tool did write the label, so this stays true although the call fails; a caller must look
  // at both results.
  EXPECT_TRUE(written);
  // Twenty tries have nineteen one-second pauses between them, with none after the last.
  EXPECT_EQ(fake_.slept(), std::chrono::seconds(19));
  EXPECT_EQ(computer_->logged("update_kzlabels: Try 19... looking for disks"), 1);
  EXPECT_EQ(computer_->logged("update_kzlabels: Try 20"), 0);
  EXPECT_EQ(computer_->logged("update_kzlabels: Done looking... COULD NOT FIND DISKS!, 0, 20"), 1);
  expect_released();
}

TEST_F(LunLabels, FailuresStopEarlyAndReleaseEverything) {
  computer_->record_label_tool_calls();
  const std::string label_file = "/Library/Filesystems/Vorn/config/kzlabels";

  // A removal that fails: nothing is labeled and nothing is awaited.
  bool written = true;
  // No LUN is labeled Ghost, so the tool fails to remove it. written starts as true to show that
  // the call itself resets it.
  EXPECT_EQ(update_kzlabels(
                Array{request("disk2", {{"name", ""}, {"oldName", "Ghost"}}), request("disk3", {{"name", "Fresh"}})},
                &written),
            100022);
  EXPECT_FALSE(written);
  // There is no "-f" call with the label file, so the good request for disk3 was dropped as well.
  EXPECT_EQ(computer_->tool_calls(), (std::vector<std::string>{"-x", "-f -u Ghost"}));
  EXPECT_EQ(computer_->read(label_file), "");
  EXPECT_EQ(computer_->logged("update_kzlabels: Unlabeling Ghost had an error (Status 1"), 1);
  EXPECT_EQ(computer_->logged("looking for disks"), 0);
  expect_released();

  // The label tool refuses the file.
  EXPECT_EQ(update_kzlabels(Array{request("disk3", {{"name", "bad*label"}})}, &written), 100021);
  // written tells whether the tool accepted the labels, not whether the label file was written:
  // the file does hold the line.
  EXPECT_FALSE(written);
  EXPECT_EQ(computer_->read(label_file), "bad*label /dev/rdisk3\n");
  EXPECT_EQ(computer_->logged("update_kzlabels: kzlabel -f had an error."), 1);
  expect_released();
  EXPECT_EQ(listed_labels(), (std::map<std::string, std::string>{}));

  // No name service at all.
  computer_->stop_fsmpm();
  // Gives the same status as a refused connection in get_all_disks.
  EXPECT_EQ(update_kzlabels(Array{request("disk3", {{"name", "Fresh"}})}, &written), 100005);
  EXPECT_FALSE(written);
  // Covers all three failures above, since the fake clock keeps its total for the whole test.
  EXPECT_EQ(fake_.slept(), std::chrono::milliseconds(0));
  expect_released();
}

// A label that would write other lines into the label file, or an old name
// that kzlabel would read as an option, is refused before anything is done,
// even when other requests come first.
TEST_F(LunLabels, UnusableLabelsAreRefusedBeforeAnythingIsWritten) {
  computer_->label("Old /dev/rdisk2\n");
  computer_->record_label_tool_calls();
  const std::string label_file = "/Library/Filesystems/Vorn/config/kzlabels";
  struct Case {
    const char* name;
    Value request;
    // An unusable new label gives 100021 and an unusable old name 100022, matching the statuses of
    // a failed labeling and a failed removal.
    int status;
    // Line breaks and tabs show as "?" in the log, so a label can't forge a log line. The
    // line-break text has no closing quote and would also match the tab message, so that case has
    // to run first.
    const char* logged;
  } cases[] = {
      {"blank", request("disk3", {{"name", "two words"}}), 100021, "Refusing label 'two words' for disk id"},
      {"line break", request("disk3", {{"name", "A\nB /dev/rdisk4"}}), 100021, "Refusing label 'A?B"},
      {"tab", request("disk3", {{"truncRelabelName", "A\tB"}}), 100021, "Refusing label 'A?B'"},
      {"leading dash", request("disk3", {{"name", "-u"}}), 100021, "Refusing label '-u'"},
      {"old name is an option", request("disk5", {{"name", ""}, {"oldName", "-opt"}}), 100022,
       "Refusing to unlabel '-opt'"},
      {"old name with a blank", request("disk2", {{"name", ""}, {"oldName", "Old x"}}), 100022,
       "Refusing to unlabel 'Old x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool written = true;
    // The bad request comes last. If requests were handled one at a time, Old would be gone and
    // Fine written before it was reached.
    const Value requests =
        Array{request("disk2", {{"name", ""}, {"oldName", "Old"}}), request("disk4", {{"name", "Fine"}}), c.request};
    EXPECT_EQ(update_kzlabels(requests, &written), c.status);
    EXPECT_FALSE(written);
    // Not even the "-x" listing has run, so the check needs nothing but the requests.
    EXPECT_EQ(computer_->tool_calls(), std::vector<std::string>{});
    EXPECT_EQ(computer_->read(label_file), "");
    EXPECT_EQ(computer_->logged(std::string("ERROR: update_kzlabels: ") + c.logged), 1);
    expect_released();
  }
  EXPECT_EQ(listed_labels(), (std::map<std::string, std::string>{{"/dev/disk2", "Old"}}));
}

TEST_F(LunLabels, NoRequestsStillSignalsAndWaitsForTheLabelsAlreadyThere) {
  computer_->label("Keep /dev/rdisk5\n");
  computer_->record_label_tool_calls();
  // Starts as true, so the false below must come from the call.
  bool written = true;
  EXPECT_EQ(update_kzlabels(Array{}, &written), 0);
  EXPECT_FALSE(written);
  // With nothing to remove or write, only the listing runs; it supplies the label Keep that the
  // wait then looks for.
  EXPECT_EQ(computer_->tool_calls(), (std::vector<std::string>{"-x"}));
  EXPECT_EQ(computer_->logged("sigusr1_fsmpm, sending USR1 to fsmpm["), 1);
  EXPECT_EQ(computer_->logged("update_kzlabels: Found disk Keep, on try 0"), 1);
  EXPECT_EQ(computer_->logged("update_kzlabels: Writing"), 0);
  expect_released();
}

}  // namespace
