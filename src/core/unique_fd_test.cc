#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace core {
namespace {

// The test process has other threads that may open descriptors at any time,
// so a closed descriptor's number can be taken again at once: whether a pipe's
// write end was closed is told by its read end seeing the end of the stream.
struct Pipe {
  UniqueFd read_end;
  int write_end = -1;
};

Pipe OpenPipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return {UniqueFd(fds[0]), fds[1]};
}

bool WriteEndClosed(const Pipe& p) {
  char byte;
  return read(p.read_end.get(), &byte, 1) == 0;
}

TEST(UniqueFd, ClosesOnceAndPassesOwnershipOn) {
  Pipe p = OpenPipe();
  {
    UniqueFd a(p.write_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p.write_end);
    UniqueFd c;
    c = std::move(b);
    EXPECT_FALSE(WriteEndClosed(p));
  }
  EXPECT_TRUE(WriteEndClosed(p));

  Pipe q = OpenPipe();
  UniqueFd kept(q.write_end);
  EXPECT_EQ(kept.release(), q.write_end);
  EXPECT_FALSE(kept.valid());
  EXPECT_FALSE(WriteEndClosed(q));
  kept.reset(q.write_end);
  kept.reset();
  EXPECT_TRUE(WriteEndClosed(q));
}

}  // namespace
}  // namespace core
