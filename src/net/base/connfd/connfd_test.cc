/*
 * Checks how `Apply` walks a chain of wrappers to a descriptor, and which error comes back when
 * the chain ends in nothing, when raw access fails or when the callback itself fails.
 * `TestWrapper` links connections by plain pointer, so each test declares the inner object before
 * the wrapper around it. Cases that never reach a descriptor also check that the callback did not
 * run.
 */
#include "net/base/connfd/connfd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/base/rawconn/fake_conn.h"

namespace connfd {
namespace {

// Does not own the inner connection; null ends the chain with nothing. Its place in the unnamed
// namespace shows up in the type name the error texts expect.
class TestWrapper final : public Wrapper {
 public:
  explicit TestWrapper(rawconn::Conn* inner) : inner_(inner) {}
  rawconn::Conn* Inner() const override { return inner_; }

 private:
  rawconn::Conn* inner_;
};

// One end of a socket pair, owned by the double; the other end is closed.
int socketEnd() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  // Closing the peer leaves `fds[0]` an open descriptor, which is enough here since no data is
  // sent.
  close(fds[1]);
  return fds[0];
}

TEST(ApplyTest, RunsTheFunctionWithTheDescriptorThroughWrappers) {
  const int fd = socketEnd();
  ASSERT_GE(fd, 0);
  rawconn::FakeOwnedConn owned(fd);
  TestWrapper once(&owned);
  TestWrapper twice(&once);
  // The three connections take `Apply` through zero, one and two wrappers to the same descriptor.
  for (rawconn::Conn* conn : {static_cast<rawconn::Conn*>(&owned), static_cast<rawconn::Conn*>(&once),
                              static_cast<rawconn::Conn*>(&twice)}) {
    // No valid descriptor is -1, so a callback that never ran would be noticed.
    int seen = -1;
    EXPECT_FALSE(Apply(conn, [&](int got) {
      seen = got;
      return core::Error();
    }));
    EXPECT_EQ(seen, fd);
  }
}

TEST(ApplyTest, NoDescriptorReachable) {
  TestWrapper empty(nullptr);
  // Its inner connection is not null, so the walk goes one level down and fails at `empty`.
  TestWrapper outer(&empty);
  const struct {
    rawconn::Conn* conn;
    std::string want;
  } kCases[] = {
      {&empty, "cannot obtain fd from net.Conn of type connfd::(anonymous namespace)::TestWrapper"},
      {&outer, "cannot obtain fd from net.Conn of type connfd::(anonymous namespace)::TestWrapper"},
      {nullptr, "cannot obtain fd from net.Conn of type <nil>"},
  };
  for (const auto& c : kCases) {
    bool ran = false;
    core::Error err = Apply(c.conn, [&](int) {
      ran = true;
      return core::Error();
    });
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(ran);
  }
}

TEST(ApplyTest, AccessErrorsComeBackUnchanged) {
  rawconn::FakeOwnedConn closed(socketEnd());
  closed.Close();
  rawconn::FakeSocketlessConn socketless;
  TestWrapper wrapped(&socketless);
  const struct {
    rawconn::Conn* conn;
    const core::Error& want;
  } kCases[] = {
      {&closed, rawconn::FakeOwnedConn::ClosedError()},
      {&socketless, rawconn::FakeSocketlessConn::NoSocketError()},
      {&wrapped, rawconn::FakeSocketlessConn::NoSocketError()},
  };
  for (const auto& c : kCases) {
    bool ran = false;
    core::Error err = Apply(c.conn, [&](int) {
      ran = true;
      return core::Error();
    });
    // Errors compare by object rather than by text, so a rewrapped copy of the message would fail
    // here.
    EXPECT_TRUE(err == c.want) << err.Message();
    EXPECT_FALSE(ran);
  }
}

TEST(ApplyTest, TheFunctionsOwnErrorComesBack) {
  rawconn::FakeOwnedConn owned(socketEnd());
  const core::Error mine = core::New("mine");
  EXPECT_TRUE(Apply(&owned, [&](int) { return mine; }) == mine);
}

}  // namespace
}  // namespace connfd
