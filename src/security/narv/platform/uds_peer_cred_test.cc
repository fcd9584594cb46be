// The local-socket peer check against real sockets: same-process peers,
// closed and socketless connections, a pipe, and children that run under
// other IDs; each row at verbosity 2 (or a vmodule entry) and at the default.
#include "security/narv/platform/uds_peer_cred.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "base/log/verbosity.h"
#include "core/format.h"
#include "core/syserror.h"
#include "net/base/rawconn/fake_conn.h"

namespace platform {
namespace {

using rawconn::FakeOwnedConn;
using rawconn::FakeSocketlessConn;

// The messages of every INFO record written while a test runs.
logging::CapturedMessages& Records() {
  static logging::CapturedMessages* records = [] {
    logging::InitLog();
    auto* r = new logging::CapturedMessages(
        [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kInfo; });
    logging::RegisterTextSink(*r);
    return r;
  }();
  return *records;
}

// How verbosity is set for one run of a row.
struct Verbosity {
  const char* name;
  const char* v;
  const char* vmodule;
  bool logs;
};
const Verbosity kVerbosities[] = {
    {"-v=2", "2", "", true},
    {"default", "0", "", false},
    {"vmodule of this check", "0", "uds_peer_cred=2", true},
    {"vmodule of another file", "0", "uds_peer_cred_test=2,other=2", false},
};

void SetVerbosity(const Verbosity& v) {
  ASSERT_FALSE(logging::SetVerbosity(v.v));
  ASSERT_FALSE(logging::SetModulePatterns(v.vmodule));
}

class UdsPeerCredTest : public ::testing::Test {
 protected:
  void SetUp() override { Records().Take(); }
  void TearDown() override { SetVerbosity(kVerbosities[1]); }

  // Runs the check once per verbosity, on a connection made afresh for each
  // run, and compares the answer and the records.
  void Expect(const std::function<std::unique_ptr<rawconn::Conn>()>& make, bool want,
              const std::function<std::vector<std::string>()>& want_records) {
    for (const Verbosity& v : kVerbosities) {
      SCOPED_TRACE(v.name);
      auto conn = make();
      std::vector<std::string> expected = v.logs ? want_records() : std::vector<std::string>{};
      SetVerbosity(v);
      const bool got = VerifyUdsPeerCred(*conn);
      SetVerbosity(kVerbosities[1]);
      EXPECT_EQ(got, want);
      EXPECT_EQ(Records().Take(), expected);
    }
  }
};

std::vector<std::string> None() { return {}; }

TEST_F(UdsPeerCredTest, SocketPairEndsAreTheSameProcess) {
  for (int end : {0, 1}) {
    SCOPED_TRACE(end);
    Expect(
        [end] {
          int fds[2];
          EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
          ::close(fds[1 - end]);
          return std::make_unique<FakeOwnedConn>(fds[end]);
        },
        true, None);
  }
}

// A listening socket at an abstract name unique to this process and `tag`,
// so no file permission or leftover file gets in the way.
struct Listener {
  int fd = -1;
  sockaddr_un addr{};
  socklen_t len = 0;

  explicit Listener(const std::string& tag) {
    const std::string name = "prendix-uds-peer-test-" + std::to_string(::getpid()) + "-" + tag;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0) << core::ErrnoText(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() { ::close(fd); }
};

TEST_F(UdsPeerCredTest, AcceptedConnectionFromThisProcess) {
  static std::atomic<int> run{0};
  Expect(
      [] {
        Listener listener("same-" + std::to_string(run++));
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&listener.addr), listener.len), 0);
        const int accepted = ::accept(listener.fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        ::close(client);
        return std::make_unique<FakeOwnedConn>(accepted);
      },
      true, None);
}

TEST_F(UdsPeerCredTest, ClosedConnectionAnswersFalse) {
  Expect(
      [] {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::close(fds[1]);
        auto conn = std::make_unique<FakeOwnedConn>(fds[0]);
        conn->Close();
        return conn;
      },
      false,
      [] {
        return std::vector<std::string>{"failed to execute Control() on RawConn, err=(use of closed network connection)"};
      });
}

TEST_F(UdsPeerCredTest, ConnectionWithoutSocketAnswersFalse) {
  Expect([] { return std::make_unique<FakeSocketlessConn>(); }, false, [] {
    return std::vector<std::string>{"failed to extract RawConn out of net.Conn, err=(connection holds no socket)."};
  });
}

TEST_F(UdsPeerCredTest, PipeEndIsNotASocket) {
  int read_end = -1;
  Expect(
      [&read_end] {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        ::close(fds[1]);
        read_end = fds[0];
        return std::make_unique<FakeOwnedConn>(fds[0]);
      },
      false,
      [&read_end] {
        return std::vector<std::string>{core::Sprintf(
            "unix.GetsockoptUcred(%d, unix.SOL_SOCKET, unix.SO_PEERCRED) = (%s)", read_end, core::ErrnoText(ENOTSOCK))};
      });
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Exit statuses of the connecting child.
constexpr int kConnected = 0;
constexpr int kCannotChangeIds = 3;
constexpr int kCannotConnect = 4;

// Forks a child that drops its supplementary groups, takes group 65534 when
// `change_group` and user 65534 when `change_user`, then connects to
// `listener` unless it is null. The test binary has threads, so between fork and _exit
// the child makes only system calls: no allocation, no lock, no logging. It
// reports through its exit status.
int RunChild(const Listener* listener, bool change_user, bool change_group = true) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || (change_group && ::setgid(kNogroup) != 0)) ::_exit(kCannotChangeIds);
    if (change_user && ::setuid(kNobody) != 0) ::_exit(kCannotChangeIds);
    if (listener == nullptr) ::_exit(kConnected);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listener->addr), listener->len) != 0) {
      ::_exit(kCannotConnect);
    }
    ::_exit(kConnected);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

TEST_F(UdsPeerCredTest, PeerUnderOtherIds) {
  if (RunChild(nullptr, true) == kCannotChangeIds) {
    GTEST_SKIP() << "this process cannot take user and group 65534 (not root, or unmapped IDs)";
  }
  struct Case {
    const char* name;
    bool change_user;
    bool change_group;
    uid_t peer_uid;
    gid_t peer_gid;
  };
  const Case cases[] = {
      {"other user and group", true, true, kNobody, kNogroup},
      {"other group only", false, true, ::getuid(), kNogroup},
      {"other user only", true, false, kNobody, ::getgid()},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expect(
        [&] {
          Listener listener("ids-" + std::to_string(run++));
          EXPECT_EQ(RunChild(&listener, c.change_user, c.change_group), kConnected);
          // The kernel queued the connection with the child's credentials
          // when it connected; it stays acceptable after the child ended.
          return std::make_unique<FakeOwnedConn>(::accept(listener.fd, nullptr, nullptr));
        },
        false,
        [&] {
          return std::vector<std::string>{
              core::Sprintf("uid/gid check failed: selfUid=%d, peerUid=%d, selfGid=%d, peerGid=%d", ::getuid(),
                            c.peer_uid, ::getgid(), c.peer_gid)};
        });
  }
}

}  // namespace
}  // namespace platform
