/*
 * Checks that a descriptor has one owner at a time: moving hands it on, and reset, close or the
 * end of the owner closes it. The tests keep the raw numbers and ask the kernel whether they are
 * still open.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD fails on a number that is not open, so this asks without changing the descriptor.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
  int raw;
  {
    platform::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.get();
    ASSERT_TRUE(a.valid());
    platform::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    platform::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetReleaseAndCloseReport) {
  platform::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int first = a.get();
  a.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // opened while first is still open
  // The kernel does not hand out a number in use, so the two must differ, and the next check
  // cannot be misled by reuse.
  EXPECT_NE(a.get(), first);
  EXPECT_FALSE(is_open(first));
  // Releasing gives up ownership without closing, so the test has to close this one itself.
  int kept = a.release();
  EXPECT_FALSE(a.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
  platform::UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(b.close(), 0);
  EXPECT_EQ(b.close(), 0);  // nothing left to close
  EXPECT_FALSE(b.valid());
}

TEST(UniqueFd, PipeEndsAreOpenAndCloseOnExec) {
  platform::PipeFds p = platform::make_pipe();
  ASSERT_TRUE(p.read.valid() && p.write.valid());
  EXPECT_TRUE(fcntl(p.read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.write.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  p.write.reset();
  char c = 0;
  EXPECT_EQ(::read(p.read.get(), &c, 1), 1);
  EXPECT_EQ(::read(p.read.get(), &c, 1), 0);  // the write end is closed
}

}  // namespace
