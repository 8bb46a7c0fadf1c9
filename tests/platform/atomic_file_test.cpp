/*
 * Checks the replacement of whole files: the mode that results, the contents, what is left behind,
 * and what a failure leaves alone, first with plain text and then with property lists. Each test
 * gets a fresh directory in SetUp and loses it in TearDown, so a count of entries sees nothing but
 * the test's own files.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>

#include "platform/atomic_file.h"
#include "platform/plist/xml.h"

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/atomic-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  mode_t mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  std::string dir_;
};

// The mode is 0666 without the bits of the mask, so 027 gives 0640. The process umask must have no
// say in it.
TEST_F(AtomicFile, ModeFollowsTheMaskWhateverTheUmask) {
  struct Case {
    mode_t mask;
    mode_t expected;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
  mode_t old = ::umask(0277);  // would otherwise strip the owner's write bit
  for (const auto& c : cases) {
    std::string path = dir_ + "/f" + std::to_string(c.mask);
    ASSERT_TRUE(platform::replace_file_atomically(path, "x", c.mask));
    EXPECT_EQ(mode_of(path), c.expected) << std::oct << c.mask;
  }
  ::umask(old);
}

TEST_F(AtomicFile, ReplacesContentsAndLeavesNoTemporaryFile) {
  std::string path = dir_ + "/file";
  ASSERT_TRUE(platform::replace_file_atomically(path, "first", 022));
  ASSERT_TRUE(platform::replace_file_atomically(path, "second", 022));
  std::string text;
  ASSERT_TRUE(platform::read_whole_file(path, &text));
  EXPECT_EQ(text, "second");
  // Only the target may remain; a second entry would be a leftover temporary file.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, FailureLeavesTargetAndOutputUntouched) {
  std::string reason;
  // The parent directory does not exist, so nothing can be created and the reason must be filled
  // in.
  EXPECT_FALSE(platform::replace_file_atomically(dir_ + "/missing/dir/file", "x", 022, &reason));
  EXPECT_FALSE(reason.empty());
  std::string out = "kept";
  EXPECT_FALSE(platform::read_whole_file(dir_ + "/nothing", &out, &reason));
  EXPECT_EQ(out, "kept");
}

TEST_F(AtomicFile, PlistFileRoundTrip) {
  std::string path = dir_ + "/p.plist";
  plist::Value v(plist::Dictionary{{"a", plist::Value(1)}});
  ASSERT_TRUE(plist::write_file(path, v, 077));
  EXPECT_EQ(mode_of(path), 0600u);
  auto back = plist::read_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // A damaged file reads as no value, and stays on disk.
  ASSERT_TRUE(platform::replace_file_atomically(path, "<plist><dict><key>a</key>", 022));
  EXPECT_FALSE(plist::read_file(path));
  EXPECT_TRUE(fs::exists(path));
}
