// The shared secret file: generation from the random device, reading, and
// owner-only writing whatever the process's file-creation mask.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "talmofss/talmofss_sharedsecret.h"

namespace fs = std::filesystem;

namespace {

class SharedSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "secret-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer; dir_
    // is copied only afterwards, once the name is real.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// Spells out the ASCII ranges so the locale has no say. An empty string passes, so callers check
// the length separately.
bool letters_and_digits(const std::string& s) {
  for (unsigned char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

TEST_F(SharedSecret, GeneratedSecretsAreSixtyFourLettersAndDigits) {
  std::string previous;
  for (int i = 0; i < 20; ++i) {
    auto secret = generate_shared_secret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_TRUE(letters_and_digits(*secret)) << *secret;
    EXPECT_NE(*secret, previous);
    previous = *secret;
  }
}

TEST_F(SharedSecret, EveryCharacterComesFromTheDeviceAndOthersAreDropped) {
  // A stand-in device: punctuation and control bytes around the characters.
  std::string device = dir_ + "/random";
  std::string kept;
  {
    std::ofstream out(device, std::ios::binary);
    for (int i = 0; i < 64; ++i) {
      // Cycles a, Z, 0, 9. Each round writes five bytes of which one counts, so 320 bytes hold
      // exactly the 64 characters needed: losing or reordering a single one fails the test.
      char c = "aZ09"[i % 4];
      kept.push_back(c);
      out << '\0' << '-' << static_cast<char>(0xC3) << c << '\n';
    }
  }
  auto secret = generate_shared_secret(device.c_str());
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, kept);
}

TEST_F(SharedSecret, DeviceThatEndsOrIsMissingGivesNone) {
  std::string device = dir_ + "/short";
  // The temporary stream closes at the end of this statement, so the three characters are on disk
  // before the read.
  std::ofstream(device) << "abc";
  EXPECT_FALSE(generate_shared_secret(device.c_str()));
  EXPECT_FALSE(generate_shared_secret((dir_ + "/missing").c_str()));
}

TEST_F(SharedSecret, WrittenOwnerOnlyWhateverTheMaskAndTheMaskKept) {
  std::string path = dir_ + "/.auth_secret";
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    mode_t old = ::umask(mask);
    // An existing file with wider permissions is replaced.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0666);
    ASSERT_TRUE(write_shared_secret(path, "S3cret"));
    // umask can only be read by setting it: this restores the old mask and returns the one the
    // write left behind.
    mode_t now = ::umask(old);
    EXPECT_EQ(now, mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 07777 strips the file type bits from st_mode, leaving only permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
    EXPECT_EQ(read_shared_secret(path), "S3cret");
  }
}

TEST_F(SharedSecret, ReadGivesTheWholeTextOrNone) {
  EXPECT_FALSE(read_shared_secret(dir_ + "/missing"));
  std::ofstream(dir_ + "/s") << "line1\nline2";
  EXPECT_EQ(read_shared_secret(dir_ + "/s"), "line1\nline2");
  EXPECT_FALSE(write_shared_secret(dir_ + "/no/such/dir/file", "x"));
}

}  // namespace
