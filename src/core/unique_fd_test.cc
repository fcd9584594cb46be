#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace core {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndPassesOwnershipOn) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd kept(raw);
  EXPECT_EQ(kept.release(), raw);
  EXPECT_FALSE(kept.valid());
  kept.reset(raw);
  kept.reset();
  EXPECT_FALSE(IsOpen(raw));
}

}  // namespace
}  // namespace core
