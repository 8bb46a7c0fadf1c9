// Directory affinities and ownership on a volume "mounted" read-write at the
// test root's /Volumes/vol1 (a line of the test's mount table over a plain
// directory). The directory tool is a script under the root that keeps a
// directory's key in a file inside it, so the key travels with renames.
// The tests run as root, so owners and groups really change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "support.h"
#include "talmovol/VornFileManagerPerformanceExtensions.h"
#include "talmovol/talmovol_affinities.h"
#include "talmovol/talmovol_mounting.h"
#include "tests/support/private_accounts.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// affinity_from_tool_output has three kinds of answer: the key, an empty string for a directory
// without one, and nullopt for output it can't use. The rows pin the edges: "has no affinity" wins
// even when an assignment follows it, empty quotes give nullopt rather than an empty key, a
// missing closing quote keeps the rest of the output with its newline, and a leading space inside
// the quotes is dropped.
TEST(AffinityOutput, Table) {
  struct Row {
    const char* output;
    // An empty string and nullopt must stay distinct: the first says the directory has no key, the
    // second that the output told nothing.
    std::optional<std::string> key;
  } rows[] = {
      {"/Volumes/v/dir is assigned affinity 'fast'\n", "fast"},
      {"/Volumes/v/dir is assigned affinity 'fast\n", "fast\n"},
      {"/Volumes/v/dir is assigned affinity ''\n", std::nullopt},
      {"'fast' is assigned affinity 'slow'\n", std::nullopt},
      {"dir is assigned affinity ' fast'", "fast"},
      {"dir has no affinity\n", ""},
      {"warning\ndir has no affinity, is assigned affinity 'x'", ""},
      {"dir is assigned affinity\n", std::nullopt},
      {"something else 'fast'", std::nullopt},
      {"", std::nullopt},
      // The key is the first quoted text of the output.
      {"bob's dir is assigned affinity 'fast'", "s dir is assigned affinity "},
  };
  for (const Row& r : rows) EXPECT_EQ(talmovol::affinity_from_tool_output(r.output), r.key) << r.output;
}

// The decision rests on the last path component beginning with "._". A parent directory named
// "._dir" doesn't count, and neither does a plain dot file such as ".photo".
TEST(FileDeleteHandler, SkipsOnlyCompanionFiles) {
  talmovol_test::Sandbox sandbox;
  sandbox.enable_tracing();
  const talmovol::FileDeleteHandler handler = talmovol::FileDeleteHandler::handler();
  EXPECT_TRUE(handler.shouldProceedAfterError("/Volumes/v/dir/._photo"));
  EXPECT_TRUE(sandbox.logged("fileManager:shouldProceedAfterError: Skipping false error on '/Volumes/v/dir/._photo'"));
  EXPECT_FALSE(handler.shouldProceedAfterError("/Volumes/v/._dir/photo"));
  EXPECT_FALSE(handler.shouldProceedAfterError("/Volumes/v/dir/.photo"));
}

// Owner and group of a file whose group has thousands of members: its name
// is read, and the group is set by name.
TEST(Ownership, AGroupOfThousandsIsReadAndSetByName) {
  test_support::TempDir dir;
  const std::string path = dir / "d";
  fs::create_directories(path);
  // The ids are set by number because the names expected at the end, bigadmin and sanadmins, come
  // from the account data handed to with_accounts below.
  ASSERT_EQ(::chown(path.c_str(), 42001, test_support::kLargeGroupId), 0);
  const test_support::Accounts a = test_support::large_group_accounts();
  std::string reason;
  // The callback folds what it observes into one string, which is compared once outside it. An
  // empty result stops the test and prints reason.
  auto out = test_support::with_accounts(
      a.passwd, a.group,
      [&] {
        std::string owner, group;
        int permissions = 0;
        // "unread" here and "none" on the next line turn a failed lookup into visible text, so the
        // final comparison shows which of the two calls failed.
        std::string seen = talmovol::ownerName(&owner, &group, &permissions, path) ? owner + ":" + group : "unread";
        seen += " " + talmovol::groupNameAtPath(path).value_or("none");
        ::chown(path.c_str(), 0, 0);
        // The chown to 0:0 just before makes the final gid evidence that this call resolved the
        // name and applied it. Owner and permissions are nullopt, so just the group is requested.
        const bool set = talmovol::setOwnerName(std::nullopt, std::string("sanadmins"), std::nullopt, path);
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return seen + " " + (set ? "set " : "unset ") + std::to_string(st.st_gid);
      },
      &reason);
  ASSERT_TRUE(out) << reason;
  EXPECT_EQ(*out, "bigadmin:sanadmins sanadmins set " + std::to_string(test_support::kLargeGroupId));
}

// The file manager itself takes no permissions outside a mode: neither the
// owner nor the mode changes.
TEST(Ownership, PermissionsOutsideAModeChangeNothing) {
  talmovol_test::Sandbox sandbox;
  test_support::TempDir dir;
  const std::string path = dir / "d";
  fs::create_directories(path);
  ::chmod(path.c_str(), 0755);
  // One value below the range, the first one above it (07777 + 1 = 010000) and the largest 32-bit
  // int. The directory starts as root's with mode 0755, so a change made before the refusal would
  // show in the checks below.
  for (int permissions : {-1, 010000, 0x7FFFFFFF}) {
    SCOPED_TRACE(permissions);
    // The owner and group asked for differ from the current ones on purpose: if ownership were
    // applied before the permissions were checked, st_uid or st_gid would no longer be 0.
    EXPECT_FALSE(talmovol::setOwnerName(std::string("daemon"), std::string("daemon"), permissions, path));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_gid, 0U);
  }
  // Error 22 is EINVAL, reported here for the first value of the loop, -1.
  EXPECT_TRUE(sandbox.logged("ERROR: setPermissions: Could not chmod(" + path + ", -1), error 22"));
  // The upper bound itself is accepted, so the range includes 07777.
  EXPECT_TRUE(talmovol::setOwnerName(std::string("daemon"), std::string("daemon"), 07777, path));
}

class Affinities : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.enable_tracing();
    volume_ = sandbox_.path("/Volumes/vol1");
    fs::create_directories(volume_);
    // The table path is held outside the fixture, so it has to point into this sandbox before the
    // first request and be reset in TearDown. volume_ must already be set when mount() builds its
    // line.
    talmovol::set_mount_table_path(sandbox_.path("/mounts"));
    mount("rw");
    const std::string r = sandbox_.root();
    // Called as "-k KEY DIR" the script records the call and stores the key, or removes it when
    // KEY is empty; called as "DIR" it prints one of the two phrases that
    // affinity_from_tool_output recognises. The key "refused" fails, which gives tests a way to
    // provoke an affinity error. Its -d test follows symbolic links, so the script itself would
    // write a key through a link to a directory.
    sandbox_.write_script("/Library/Filesystems/Vorn/bin/kzmkdir",
                          "r=" + r +
                              "\n"
                              "if [ \"$1\" = -k ]; then\n"
                              "  printf '%s\\n' \"$*\" >> $r/kzmkdir.calls\n"
                              "  [ \"$2\" = refused ] && { echo \"no such affinity\" >&2; exit 1; }\n"
                              "  [ -d \"$3\" ] || exit 1\n"
                              "  if [ -z \"$2\" ]; then rm -f \"$3/.key\"; else printf '%s' \"$2\" > \"$3/.key\"; fi\n"
                              "  exit 0\n"
                              "fi\n"
                              "[ -d \"$1\" ] || exit 1\n"
                              "if [ -f \"$1/.key\" ]; then echo \"$1 is assigned affinity '$(cat \"$1/.key\")'\";\n"
                              "else echo \"$1 has no affinity\"; fi\n");
    // The order of the pools matters: Fast1 and Fast2 share the key "fast", and the mapping test
    // expects the later one to win. Meta has no key and so must not appear in the mapping.
    sandbox_.add_volume("vol1", {{"Meta", ""}, {"Fast1", "fast"}, {"Slow", "slow"}, {"Fast2", "fast"}});
  }
  void TearDown() override { talmovol::set_mount_table_path(""); }

  // Writes the whole table anew with a single line in the usual order of device, mount point,
  // type, options and two numbers, so a second call replaces the first mount instead of adding
  // one.
  void mount(const char* options) { sandbox_.write("/mounts", "hvfs " + volume_ + " hvfs " + options + " 0 0\n"); }
  // Without a key no .key file is written, which the tool script reports as "has no affinity". The
  // file is written directly, so kzmkdir.calls gets no entry for it.
  void dir(const std::string& name, const char* key = nullptr) {
    fs::create_directories(volume_ + "/" + name);
    if (key) std::ofstream(volume_ + "/" + name + "/.key") << key;
  }
  // A missing .key file, or a missing directory, also reads as an empty string. Tests that care
  // about the difference check that the directory exists separately.
  std::string key_of(const std::string& name) const {
    std::ifstream in(volume_ + "/" + name + "/.key");
    std::string key;
    std::getline(in, key);
    return key;
  }
  // lstat describes a symbolic link itself, not its target. On failure the test is marked failed
  // but goes on with a zeroed struct.
  struct stat stat_of(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  // The call is expected to return false even when the request fails, as with status 100019. The
  // outcome is in the reply's "status", and set() below works the same way.
  Value get() {
    Value reply;
    EXPECT_FALSE(talmovol::get_directory_affinities("vol1", &reply));
    return reply;
  }
  Value set(const Value& configuration) {
    Value reply;
    EXPECT_FALSE(talmovol::set_directory_affinities("vol1", configuration, &reply));
    return reply;
  }
  // A reply without a status gives a null Value, so the comparison fails cleanly instead of
  // dereferencing a null pointer.
  static Value status_of(const Value& reply) { return reply.get("status") ? *reply.get("status") : Value(); }
  // The directory records of a reply by name, sorted.
  static std::vector<Value> records(const Value& reply) {
    // A reply holding just a status has no configuration, and then the list is empty. The sort
    // below makes comparisons independent of the order in which directories are listed, and needs
    // a "name" in each record.
    const Value* list =
        reply.get("affinityConfiguration") ? reply.get("affinityConfiguration")->get("affinities") : nullptr;
    std::vector<Value> out = list && list->is_array() ? *list->array_if() : std::vector<Value>{};
    std::sort(out.begin(), out.end(),
              [](const Value& a, const Value& b) { return a.get("name")->string_or() < b.get("name")->string_or(); });
    return out;
  }
  static std::vector<std::string> names(const Value& reply) {
    std::vector<std::string> out;
    for (const Value& r : records(reply)) out.push_back(r.get("name")->string_or());
    return out;
  }
  // A record for a directory that already exists: "_id_" is its present name and "name" the wanted
  // one, so equal values keep it and different ones ask for a rename. The extra entries add
  // attributes or an affinity.
  static Value kept(const std::string& id, const std::string& name, Dictionary extra = {}) {
    Dictionary d{{"_id_", id}, {"name", name}};
    for (auto& [k, v] : extra) d.set(k, v);
    return d;
  }
  // A null root leaves "rootAffinity" out altogether, so the request says nothing about the
  // volume's own directory.
  static Value configuration(Array records, Value root = Value()) {
    Dictionary c{{"affinities", std::move(records)}};
    if (!root.is_null()) c.set("rootAffinity", std::move(root));
    return c;
  }

  talmovol_test::Sandbox sandbox_;
  std::string volume_;
};

TEST_F(Affinities, NotMountedReadWrite) {
  // The empty entry stands for a volume missing from the table, "ro" for one mounted read-only.
  // Both must give the same status, and even reading requires a read-write mount.
  for (const char* table : {"", "ro"}) {
    if (*table) {
      mount(table);
    } else {
      sandbox_.write("/mounts", "");
    }
    // The whole reply is compared, so a refused read may carry nothing but its status.
    EXPECT_EQ(get(), (Dictionary{{"status", 100019}}));
    // A set request changes nothing on a volume that is not mounted read-write.
    EXPECT_EQ(set(configuration({Dictionary{{"_id_", "create:new"},
                                            {"name", "new"},
                                            {"_newid_", "YES"},
                                            {"NSFileOwnerAccountName", "root"},
                                            {"NSFileGroupOwnerAccountName", "root"},
                                            {"NSFilePosixPermissions", 0755}}})),
              (Dictionary{{"status", 100019}}));
    EXPECT_FALSE(fs::exists(volume_ + "/new"));
  }
  Value reply;
  // A volume name that climbs out of its directory is answered like an unmounted volume, although
  // vol1 is mentioned in it.
  EXPECT_FALSE(talmovol::get_directory_affinities("../vol1", &reply));
  EXPECT_EQ(reply, (Dictionary{{"status", 100019}}));
}

TEST_F(Affinities, ReadingTheTopLevel) {
  dir("plain");
  dir("fast", "fast");
  dir(".hidden");
  dir("._companion");
  sandbox_.write("/Volumes/vol1/file", "x");
  fs::create_directories(sandbox_.path("/elsewhere"));
  // The link leads to a real directory, so a listing that followed links would wrongly include it.
  // Dot names, the plain file and the link must all be missing from the names compared below.
  fs::create_directory_symlink(sandbox_.path("/elsewhere"), volume_ + "/link");
  // Uid 65534 is reported as "nobody" below, and the group stays 0, so owner and group must be
  // looked up separately.
  ASSERT_EQ(::chown((volume_ + "/plain").c_str(), 65534, 0), 0);
  ASSERT_EQ(::chmod((volume_ + "/plain").c_str(), 0750), 0);

  const Value reply = get();
  EXPECT_EQ(status_of(reply), Value(0));
  const Value* config = reply.get("affinityConfiguration");
  ASSERT_TRUE(config) << reply.describe();
  const struct stat root = stat_of(volume_);
  // The root record's id is the bare volume path, without the sandbox root. The mask 0xFFF equals
  // 07777: permission bits plus setuid, setgid and sticky.
  EXPECT_EQ(*config->get("rootAffinity"),
            (Dictionary{{"NSFileOwnerAccountName", "root"},
                        {"NSFileGroupOwnerAccountName", "root"},
                        {"NSFilePosixPermissions", static_cast<int>(root.st_mode & 0xFFF)},
                        {"SANFileOwnerUID", 0},
                        {"SANFileOwnerGID", 0},
                        {"name", "vol1"},
                        {"_id_", "/Volumes/vol1"}}));
  const std::vector<Value> dirs = records(reply);
  ASSERT_EQ(names(reply), (std::vector<std::string>{"fast", "plain"}));
  EXPECT_EQ(dirs[0].get("affinity")->string_or(), "fast");
  EXPECT_EQ(dirs[0].get("_id_")->string_or(), "fast");
  EXPECT_EQ(dirs[1], (Dictionary{{"affinity", ""},
                                 {"_id_", "plain"},
                                 {"name", "plain"},
                                 {"NSFileOwnerAccountName", "nobody"},
                                 {"NSFileGroupOwnerAccountName", "root"},
                                 {"NSFilePosixPermissions", 0750},
                                 {"SANFileOwnerUID", 65534},
                                 {"SANFileOwnerGID", 0}}));
  // Two pools with one key: the later one.
  EXPECT_EQ(*config->get("affinityMapping"), (Dictionary{{"fast", "Fast2"}, {"slow", "Slow"}}));

  // Without a configuration file the mapping is empty.
  fs::remove(sandbox_.path("/Library/Filesystems/Vorn/config/vol1.cfg"));
  EXPECT_EQ(*get().get("affinityConfiguration")->get("affinityMapping"), Dictionary{});
  EXPECT_TRUE(sandbox_.logged("ERROR: get_directory_affinities: Could not create CFG parser for volume vol1"));
}

TEST_F(Affinities, RenamesAttributesAffinitiesDeletionsAndCreations) {
  dir("A", "fast");
  dir("B", "slow");
  dir("same");
  dir("old");
  dir("gone");
  // The directory to be deleted holds a nested file, so removing it has to work through the whole
  // tree.
  sandbox_.write("/Volumes/vol1/gone/inner/file", "x");
  // One request mixes every kind of change: a swap, a new key under an unchanged name, a rename
  // with attributes, a deletion, a creation and new permissions for the root. A swap can't be done
  // by direct renames, since B still exists when A should take its name. So A goes to B.tmp and B
  // to A.tmp first, and the temporary names become final afterwards.
  const Value reply = set(
      configuration({kept("A", "B"), kept("B", "A"), kept("same", "same", {{"affinity", "slow"}}),
                     kept("old", "renamed", {{"NSFileOwnerAccountName", "daemon"}, {"NSFilePosixPermissions", 0700}}),
                     Dictionary{{"_id_", "gone"}, {"name", "gone"}, {"_obsoleteid_", true}},
                     Dictionary{{"_id_", "create:new"},
                                {"name", "new"},
                                {"_newid_", "YES"},
                                {"affinity", "fast"},
                                {"NSFileOwnerAccountName", "nobody"},
                                {"NSFileGroupOwnerAccountName", "daemon"},
                                {"NSFilePosixPermissions", 0751}}},
                    kept("/Volumes/vol1", "vol1", {{"NSFilePosixPermissions", 0711}})));
  EXPECT_EQ(status_of(reply), Value(0)) << reply.describe();
  // The swap: each under the other's former name, with its own key.
  EXPECT_EQ(key_of("A"), "slow");
  // Key "fast" was given to A at the start and sits in a file inside the directory, so finding it
  // under B shows that the directory itself moved and wasn't just given a new key.
  EXPECT_EQ(key_of("B"), "fast");
  EXPECT_TRUE(
      sandbox_.logged("set_directory_affinities: Moved directory /Volumes/vol1/A to temp directory "
                      "/Volumes/vol1/B.tmp.  Will be moving it to /Volumes/vol1/B."));
  EXPECT_TRUE(
      sandbox_.logged("set_directory_affinities: Moved directory /Volumes/vol1/B to temp directory "
                      "/Volumes/vol1/A.tmp.  Will be moving it to /Volumes/vol1/A."));
  // Even a directory that keeps its name passes through a temporary one.
  EXPECT_TRUE(
      sandbox_.logged("set_directory_affinities: Moved temp directory /Volumes/vol1/same.tmp to final "
                      "directory /Volumes/vol1/same."));
  EXPECT_EQ(key_of("same"), "slow");
  EXPECT_FALSE(fs::exists(volume_ + "/old"));
  // The owner and mode asked for along with the rename must end up on the directory under its new
  // name.
  const struct stat renamed = stat_of(volume_ + "/renamed");
  EXPECT_EQ(renamed.st_uid, 1u);  // daemon
  EXPECT_EQ(renamed.st_mode & 0xFFF, 0700u);
  EXPECT_FALSE(fs::exists(volume_ + "/gone"));
  // A creation has to apply owner, group, mode and key together. Ids 65534 and 1 are nobody and
  // daemon.
  const struct stat made = stat_of(volume_ + "/new");
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_uid, 65534u);
  EXPECT_EQ(made.st_gid, 1u);
  EXPECT_EQ(made.st_mode & 0xFFF, 0751u);
  EXPECT_EQ(key_of("new"), "fast");
  EXPECT_EQ(stat_of(volume_).st_mode & 0xFFF, 0711u);
  // The reply is the configuration as it now is.
  EXPECT_EQ(names(reply), (std::vector<std::string>{"A", "B", "new", "renamed", "same"}));
}

// The first two rows each hold two failures in turn. In the first, the refused affinity is logged,
// yet the status is the failed delete's 100014; in the second, the delete fails first and the
// status is the new directory's 100034. The remaining rows pin one failure each.
TEST_F(Affinities, FailuresGoOnAndTheLastOneDecides) {
  dir("keep");
  sandbox_.write("/Volumes/vol1/taken/x", "");
  struct Row {
    const char* name;
    Array records;
    int status;
    // Null for rows where just the status is checked.
    const char* log;
  } rows[] = {
      {"a refused affinity, then a delete of nothing",
       {kept("keep", "keep", {{"affinity", "refused"}}), Dictionary{{"_id_", "missing"}, {"_obsoleteid_", "YES"}}},
       100014,
       "ERROR: set_directory_affinities: Could not set affinity refused at path /Volumes/vol1/keep.  It remains at "},
      {"a delete of nothing, then a refused affinity of a new directory",
       {Dictionary{{"_id_", "missing"}, {"_obsoleteid_", "YES"}}, Dictionary{{"_id_", "create:made"},
                                                                             {"name", "made"},
                                                                             {"_newid_", true},
                                                                             {"affinity", "refused"},
                                                                             {"NSFileOwnerAccountName", "root"},
                                                                             {"NSFileGroupOwnerAccountName", "root"},
                                                                             {"NSFilePosixPermissions", 0755}}},
       100034,
       "ERROR: set_directory_affinities: Could not set affinity refused at new path /Volumes/vol1/made.  It remains "
       "at "},
      {"an unknown owner",
       {kept("keep", "keep", {{"NSFileOwnerAccountName", "no-such-user-here"}})},
       100012,
       "ERROR: set_directory_affinities: Could not set ownership and permissions for directory /Volumes/vol1/keep"},
      {"a create whose name differs from its id",
       {Dictionary{{"_id_", "create:one"},
                   {"name", "other"},
                   {"_newid_", true},
                   {"NSFileOwnerAccountName", "root"},
                   {"NSFileGroupOwnerAccountName", "root"},
                   {"NSFilePosixPermissions", 0755}}},
       100015,
       "ERROR: set_directory_afinities: Trying to create other with a malformed request (create:one)"},
      {"a create without permissions",
       {Dictionary{{"_id_", "create:one"},
                   {"name", "one"},
                   {"_newid_", true},
                   {"NSFileOwnerAccountName", "root"},
                   {"NSFileGroupOwnerAccountName", "root"}}},
       100015,
       nullptr},
      {"a create over something there",
       {Dictionary{{"_id_", "create:taken"},
                   {"name", "taken"},
                   {"_newid_", true},
                   {"NSFileOwnerAccountName", "root"},
                   {"NSFileGroupOwnerAccountName", "root"},
                   {"NSFilePosixPermissions", 0755}}},
       100016,
       "ERROR: set_directory_afinities: Cannot create directory /Volumes/vol1/taken because it already exists"},
      {"a rename of nothing",
       {kept("missing", "found")},
       100017,
       "ERROR: set_directory_affinities: Could not move directory /Volumes/vol1/missing to temp directory "
       "/Volumes/vol1/found because /Volumes/vol1/missing does not exist"},
      {"a root record for another path", {}, 100012, nullptr},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Just the row with this name sends a root record, and its id names a path other than this
    // volume's. It has no directory records, so the 100012 can come from the root alone.
    Value root = std::string(r.name) == "a root record for another path" ? kept("/Volumes/other", "vol1") : Value();
    EXPECT_EQ(status_of(set(configuration(r.records, root))), Value(r.status));
    if (r.log) {
      EXPECT_TRUE(sandbox_.logged(r.log));
    }
  }
  // Neither the name in the id nor the name in the record may be created when the two disagree;
  // "one" must also be absent after the create without permissions.
  EXPECT_FALSE(fs::exists(volume_ + "/one"));
  EXPECT_FALSE(fs::exists(volume_ + "/other"));
  // The file inside shows that the refused create left the existing directory and its contents
  // alone.
  EXPECT_TRUE(fs::exists(volume_ + "/taken/x"));
  EXPECT_TRUE(fs::is_directory(volume_ + "/keep"));
}

// Permissions are a mode from 0 to 07777 in whatever number kind they come;
// any other number is refused before the root or a directory changes at all
// (no mode, no owner, no affinity), and a create asking for one makes nothing.
TEST_F(Affinities, PermissionsOutsideAModeAreRefusedBeforeAnythingChanges) {
  struct Row {
    const char* name;
    // The number kinds matter because a careless conversion could bring a bad value into range or
    // change its meaning: 4294967295 becomes -1 in a 32-bit int, and 493.5 cut to 493 is 0755, a
    // valid mode. The real 457.0 is accepted because it is whole: 7*64 + 1*8 + 1 = 0711. A true
    // counts as 1.
    Value permissions;
    std::optional<unsigned> mode;  // the mode set, none when refused
  } rows[] = {
      {"-1", Value(-1), std::nullopt},
      {"2^32-1 unsigned", Value(std::uint64_t{4294967295U}), std::nullopt},
      {"2^32-1 signed", Value(std::int64_t{4294967295}), std::nullopt},
      {"2^64-1", Value(std::uint64_t{18446744073709551615U}), std::nullopt},
      {"1e20", Value(1e20), std::nullopt},
      {"-1.0", Value(-1.0), std::nullopt},
      {"010000", Value(010000), std::nullopt},
      {"a fraction", Value(493.5), std::nullopt},
      {"infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"not a number", Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"07777", Value(07777), 07777U},
      {"0750 unsigned", Value(std::uint64_t{0750}), 0750U},
      {"0711 as a real", Value(457.0), 0711U},
      {"true", Value(true), 01U},
      {"0", Value(0), 0U},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rebuilding the volume keeps rows independent: an accepted row leaves changed modes, a key
    // and the directory "made", whose presence would make the next create fail as already
    // existing.
    fs::remove_all(volume_);
    fs::create_directories(volume_);
    dir("keep");
    ::chmod(volume_.c_str(), 0755);
    ::chmod((volume_ + "/keep").c_str(), 0755);
    ASSERT_EQ(::chown((volume_ + "/keep").c_str(), 0, 0), 0);
    // The owner goes with the permissions so that a half-applied request can be seen: if the mode
    // is refused, the owner must stay root as well.
    const Dictionary asked{{"NSFilePosixPermissions", r.permissions}, {"NSFileOwnerAccountName", "daemon"}};
    Dictionary keep = asked;
    keep.set("affinity", "fast");
    // The same attributes are asked of the volume's root and of "keep", so one request covers both
    // paths; "keep" asks for a key too, which must also be withheld on refusal.
    const Value reply = set(configuration({kept("keep", "keep", keep)}, kept("/Volumes/vol1", "vol1", asked)));
    EXPECT_EQ(status_of(reply), Value(r.mode ? 0 : 100012)) << reply.describe();
    // A refused row must leave the starting mode 0755 on both directories.
    const unsigned expected = r.mode.value_or(0755U);
    EXPECT_EQ(stat_of(volume_).st_mode & 07777, expected);
    EXPECT_EQ(stat_of(volume_ + "/keep").st_mode & 07777, expected);
    EXPECT_EQ(stat_of(volume_ + "/keep").st_uid, r.mode ? 1U : 0U);  // daemon only when accepted
    EXPECT_EQ(key_of("keep"), r.mode ? "fast" : "");
    if (!r.mode) {
      EXPECT_TRUE(sandbox_.logged(
          "ERROR: set_directory_affinities: Could not set ownership and permissions for directory /Volumes/vol1/keep"));
      EXPECT_TRUE(sandbox_.logged("ERROR: set_directory_affinities: Could not set attributes of volume vol1"));
    }

    Dictionary create{{"_id_", "create:made"},
                      {"name", "made"},
                      {"_newid_", true},
                      {"NSFileOwnerAccountName", "root"},
                      {"NSFileGroupOwnerAccountName", "root"},
                      {"NSFilePosixPermissions", r.permissions}};
    // A bad mode in a create gets 100015, the status of a malformed create, not the 100012 of an
    // attribute change. In the row "0" the volume's own mode is already 0 here, and the create
    // works because root isn't held back by permission bits.
    EXPECT_EQ(status_of(set(configuration({Value(create)}))), Value(r.mode ? 0 : 100015));
    EXPECT_EQ(fs::exists(volume_ + "/made"), r.mode.has_value());
    if (r.mode) {
      EXPECT_EQ(stat_of(volume_ + "/made").st_mode & 07777, *r.mode);
    }
  }
}

// Nothing outside the volume is touched, whatever the request names.
TEST_F(Affinities, RequestsCannotReachOutsideTheVolume) {
  const std::string outside = sandbox_.path("/outside");
  fs::create_directories(outside + "/data");
  std::ofstream(outside + "/data/file") << "x";
  // With this link inside the volume, "link/data" resolves to a real directory outside it, so the
  // rows using it would have an effect if links were followed.
  fs::create_directory_symlink(outside, volume_ + "/link");
  // Taken before any request, as the baseline that each row is compared with.
  const struct stat before = stat_of(outside);
  const Value owner_and_mode = Dictionary{{"NSFileOwnerAccountName", "nobody"}, {"NSFilePosixPermissions", 0777}};
  // The record is taken by value, so owner_and_mode stays unchanged for the next use. It must be a
  // dictionary, since the pointer from dict_if() is used unchecked.
  auto with_id = [](const char* id, Value record) {
    record.dict_if()->set("_id_", id);
    return record;
  };
  struct Row {
    const char* name;
    Value record;
    int status;
  } rows[] = {
      {"attributes through ..", with_id("../outside", owner_and_mode), 100012},
      {"attributes through a link", with_id("link", owner_and_mode), 100012},
      {"affinity through a link", Dictionary{{"_id_", "link"}, {"affinity", "fast"}}, 100034},
      {"delete through ..", Dictionary{{"_id_", "../outside"}, {"_obsoleteid_", "YES"}}, 100014},
      {"delete of a slash path", Dictionary{{"_id_", "link/data"}, {"_obsoleteid_", "YES"}}, 100014},
      {"rename to ..", Dictionary{{"_id_", "link"}, {"name", "../moved"}}, 100017},
      {"rename from a slash path", Dictionary{{"_id_", "link/data"}, {"name", "data"}}, 100017},
      {"create with a slash",
       Dictionary{{"_id_", "create:link/new"},
                  {"name", "link/new"},
                  {"_newid_", "YES"},
                  {"NSFileOwnerAccountName", "root"},
                  {"NSFileGroupOwnerAccountName", "root"},
                  {"NSFilePosixPermissions", 0755}},
       100015},
      {"create of ..",
       Dictionary{{"_id_", "create:.."},
                  {"name", ".."},
                  {"_newid_", "YES"},
                  {"NSFileOwnerAccountName", "root"},
                  {"NSFileGroupOwnerAccountName", "root"},
                  {"NSFilePosixPermissions", 0755}},
       100015},
  };
  // The rows share one tree, which works because each request must be refused and leave it as it
  // was. The checks run after every row, so a failure is pinned to the request that caused it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(status_of(set(configuration({r.record}))), Value(r.status));
    const struct stat now = stat_of(outside);
    EXPECT_EQ(now.st_uid, before.st_uid);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_TRUE(fs::exists(outside + "/data/file"));
    EXPECT_FALSE(fs::exists(outside + "/new"));
    // The tool script would put its key file here if it were run on the link.
    EXPECT_FALSE(fs::exists(outside + "/.key"));
    EXPECT_FALSE(fs::exists(sandbox_.path("/Volumes/moved")));
  }
  // The link must still be there after the refused renames, and the deletion below needs it.
  EXPECT_TRUE(fs::is_symlink(volume_ + "/link"));
  // Deleting the link itself removes the link only.
  EXPECT_EQ(status_of(set(configuration({Dictionary{{"_id_", "link"}, {"_obsoleteid_", "YES"}}}))), Value(0));
  // fs::exists follows links and the target still exists, so false here means the link itself is
  // gone.
  EXPECT_FALSE(fs::exists(volume_ + "/link"));
  EXPECT_TRUE(fs::exists(outside + "/data/file"));
}

}  // namespace
