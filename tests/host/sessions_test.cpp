// Session files of the host, unprivileged sessions, proxied session files
// and the users file, each under a temporary root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "keelhub/libkeelhubcommon.h"
#include "keelhub/session_store.h"
#include "keelhub/users_file.h"
#include "platform/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace keelhub;

// Drives the session, proxied session and users file functions against real files, then looks at
// the disk as well as at the return values: modes, file names and contents. Expiry is tested
// without waiting, by setting file times back. Each fixture owns a temporary root, so every test
// begins with its own tree and the helpers here only read or age what the calls under test have
// written.
mode_t mode_of(const std::string& path) {
  // Zeroed first, so a path that can't be read gives mode 0 and fails the comparison with 0600 or
  // 0700.
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets access and modification time to now minus the given span. The span counts from now and
// doesn't add to an earlier ageing. The ASSERT returns from this helper only, not from the calling
// test.
void age(const std::string& path, std::chrono::seconds by) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  // Directory order is unspecified, so taking the first name is sound only where a single file
  // exists.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class Sessions : public ::testing::Test {
 protected:
  TempRoot root_;
};

TEST_F(Sessions, UserSessionIsKeptOwnerOnlyAndNeverUnderItsOwnName) {
  std::string id = sessions::create_session("alice");
  ASSERT_GE(id.size(), 40u);
  auto s = sessions::lookup_session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user, "alice");
  EXPECT_FALSE(s->unprivileged);
  EXPECT_EQ(mode_of(sessions::sessions_directory()), 0700u);
  auto names = names_in(sessions::sessions_directory());
  ASSERT_EQ(names.size(), 1u);
  // The file name must not contain the ID, so listing the directory doesn't reveal a usable
  // session.
  EXPECT_EQ(names[0].find(id), std::string::npos);
  EXPECT_EQ(mode_of(sessions::sessions_directory() + "/" + names[0]), 0600u);
  EXPECT_NE(sessions::create_session("alice"), id);
}

TEST_F(Sessions, ValidWhileRecentAndRenewedByUse) {
  std::string id = sessions::create_session("bob");
  std::string file = sessions::sessions_directory() + "/" + names_in(sessions::sessions_directory())[0];
  // With a limit of 200 s, ages of 100 and 150 pass and 300 fails.
  age(file, std::chrono::seconds(100));
  EXPECT_TRUE(sessions::lookup_session(id, std::chrono::seconds(200)));  // renews
  age(file, std::chrono::seconds(150));
  EXPECT_TRUE(sessions::lookup_session(id, std::chrono::seconds(200)));
  age(file, std::chrono::seconds(300));
  EXPECT_FALSE(sessions::lookup_session(id, std::chrono::seconds(200)));
  EXPECT_FALSE(fs::exists(file));  // an expired session's file goes
}

TEST_F(Sessions, UnknownForgedAndRemovedIdsAreRefused) {
  std::string id = sessions::create_session("carol");
  // An unprivileged ID is also its file's name, so one with path parts after "nobody@" must be
  // refused and not followed. The 600 characters try an overlong ID.
  for (const std::string& bad : std::vector<std::string>{"", "nosuchsession", "nobody@../../etc/passwd", "nobody@",
                                                         std::string(600, 'a'), "with space"}) {
    EXPECT_FALSE(sessions::lookup_session(bad)) << bad;
  }
  EXPECT_TRUE(sessions::remove_session(id));
  EXPECT_FALSE(sessions::lookup_session(id));
  // A second removal finds nothing and says so.
  EXPECT_FALSE(sessions::remove_session(id));
}

TEST_F(Sessions, UnprivilegedSessionIsNobodyAndItsFileIsNamedByTheId) {
  std::string id = generate_unprivileged_session_id(0);
  ASSERT_EQ(id.rfind("nobody@", 0), 0u);
  EXPECT_EQ(id.find(':'), std::string::npos);  // it travels in ':'-separated registration names
  EXPECT_TRUE(fs::exists(sessions::sessions_directory() + "/" + id));
  auto s = sessions::lookup_session(id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->unprivileged);
  EXPECT_EQ(s->user, "nobody");
}

TEST_F(Sessions, ExpiredFilesAreSweptAndOthersKept) {
  std::string old_id = sessions::create_session("old");
  std::string fresh = sessions::create_session("fresh");
  for (const auto& n : names_in(sessions::sessions_directory())) {
    std::string text;
    platform::read_whole_file(sessions::sessions_directory() + "/" + n, &text);
    // File names don't give away the ID, so the file to age is found by its text, which begins
    // with the user's name on a line of its own.
    if (text.rfind("old\n", 0) == 0) age(sessions::sessions_directory() + "/" + n, std::chrono::seconds(1000));
  }
  // The result is the number of files removed: 1000 s is past the limit of 500, and the new
  // session is not.
  EXPECT_EQ(sessions::remove_expired_sessions(std::chrono::seconds(500)), 1);
  EXPECT_FALSE(sessions::lookup_session(old_id));
  EXPECT_TRUE(sessions::lookup_session(fresh));
}

TEST(RandomToken, IsBase64UrlOfTheRightLength) {
  std::string t = sessions::random_token(32);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, without padding.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(t, sessions::random_token(32));
}

TEST(Redact, ShowsOnlyTheEnd) {
  EXPECT_EQ(sessions::redact("abcdefghijklmnopqrstuvwxyz"), "...wxyz");
  // A short text shows none of its characters, since four of its five would give nearly all of it
  // away.
  EXPECT_EQ(sessions::redact("short"), "...");
}

class ProxiedSessions : public ::testing::Test {
 protected:
  TempRoot root_;
  std::string dir() const { return root_.path() + "/var/keelhubd/proxied_sessions"; }
};

TEST_F(ProxiedSessions, SavedForEveryAddressReadBackOwnerOnly) {
  EXPECT_TRUE(save_session_id_multiple({"10.0.0.1", "10.0.1.1"}, "SESSION-XYZ", 0));
  for (const std::string a : {"10.0.0.1", "10.0.1.1"}) {
    EXPECT_EQ(restore_session_id(a, 0), "SESSION-XYZ");
    std::string text;
    ASSERT_TRUE(platform::read_whole_file(dir() + "/" + a, &text));
    EXPECT_EQ(text, "SESSION-XYZ");  // the whole text is the ID
    EXPECT_EQ(mode_of(dir() + "/" + a), 0600u);
  }
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(restore_session_id("10.0.2.1", 0), std::nullopt);
}

TEST_F(ProxiedSessions, BadAddressesOrIdsWriteNothingOutsideTheDirectory) {
  // The address becomes a file name, so this one would land beside the directory, at the path
  // checked next.
  EXPECT_FALSE(save_session_id_multiple({"../escape"}, "ID", 0));
  EXPECT_FALSE(fs::exists(root_.path() + "/var/keelhubd/escape"));
  EXPECT_FALSE(save_session_id_multiple({"10.0.0.1", "a/b"}, "ID", 0));  // one bad address fails the call
  EXPECT_FALSE(save_session_id_multiple({}, "ID", 0));
  EXPECT_FALSE(save_session_id_multiple({"10.0.0.2"}, "", 0));
  // The file's whole text is the ID, so a line break is refused on saving.
  EXPECT_FALSE(save_session_id_multiple({"10.0.0.2"}, "two\nlines", 0));
  EXPECT_EQ(restore_session_id("../sessions", 0), std::nullopt);
}

TEST_F(ProxiedSessions, RevokingWithoutASavedIdOrAReachablePeerFails) {
  // No ID is saved for this address yet, so there is nothing to revoke.
  EXPECT_FALSE(revoke_session_id("10.0.0.1", 0));
  ASSERT_TRUE(save_session_id_multiple({"127.0.0.1"}, "IDTHATNOONEKNOWS", 0));
  setenv("KEELHUB_PEER_PORT", "1", 1);  // nothing listens there
  EXPECT_FALSE(revoke_session_id("127.0.0.1", 0));
  // The environment belongs to the whole process; left set, the port would reach later tests.
  unsetenv("KEELHUB_PEER_PORT");
  EXPECT_EQ(restore_session_id("127.0.0.1", 0), "IDTHATNOONEKNOWS");  // kept when not revoked
}

class UsersFile : public ::testing::Test {
 protected:
  TempRoot root_;
  // Opening an ofstream creates no directories, so the test that writes the users file by hand
  // needs this one in place.
  void SetUp() override { fs::create_directories(root_.path() + "/var/keelhubd"); }
};

TEST_F(UsersFile, AddedUsersVerifyAndReplaceKeepsOthers) {
  auto h1 = users::hash_password("s3cret pass");
  ASSERT_TRUE(h1);
  // Two hashes of one password differ, so a password can be checked only through verify_password,
  // not by comparing hashes.
  EXPECT_NE(*h1, users::hash_password("s3cret pass"));  // salted
  ASSERT_TRUE(users::write_user({"admin", *h1, {"admin", "staff"}}));
  ASSERT_TRUE(users::write_user({"guest", *users::hash_password("guest"), {}}));
  EXPECT_EQ(mode_of(users::users_file_path()), 0600u);
  auto admin = users::find_user("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->groups, (std::vector<std::string>{"admin", "staff"}));
  EXPECT_TRUE(users::verify_password("s3cret pass", admin->hash));
  EXPECT_FALSE(users::verify_password("s3cret pas", admin->hash));
  EXPECT_FALSE(users::verify_password("", admin->hash));

  // Writing an existing name replaces its entry: three writes under two names leave two users.
  ASSERT_TRUE(users::write_user({"admin", *users::hash_password("new"), {"admin"}}));
  EXPECT_TRUE(users::verify_password("new", users::find_user("admin")->hash));
  EXPECT_TRUE(users::find_user("guest"));
  EXPECT_EQ(users::read_users().size(), 2u);
  std::string text;
  platform::read_whole_file(users::users_file_path(), &text);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(UsersFile, MalformedLinesAndNamesAreRejected) {
  // In order: no separator at all, an empty name, a good line, an empty hash. Only the third may
  // be read. The temporary stream closes at the end of the statement, so the text is on disk
  // before read_users runs.
  std::ofstream(users::users_file_path()) << "broken line\n:nohash:\nok:$y$x:admin\nx::g\n";
  auto all = users::read_users();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "ok");
  // A colon in a name would shift the fields of its line, which is why writing refuses it as well
  // as valid_name.
  for (const std::string bad : {"", "a:b", "a,b", "with space", "tab\there"}) {
    EXPECT_FALSE(users::valid_name(bad)) << bad;
    EXPECT_FALSE(users::write_user({bad, "$y$hash", {}})) << bad;
  }
  // Group names are checked too, so a good user name doesn't carry a bad group into the file.
  EXPECT_FALSE(users::write_user({"fine", "$y$hash", {"bad,group"}}));
  EXPECT_FALSE(users::verify_password("x", "*"));
  EXPECT_FALSE(users::verify_password("x", ""));
}

}  // namespace
