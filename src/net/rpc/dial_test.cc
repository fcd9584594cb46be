// The dial of a backend connection against the scripted fake server: the
// upgrade request's bytes, the response table, the security versions and
// names, the test layer's handshake over pre-authentication packets and what
// ReadAuth makes of each thing a server may send in place of a packet, the
// bounds on what a peer can make the client read, and what a failed dial
// leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log.h"
#include "core/duration.h"
#include "core/temp_dir.h"
#include "net/base/netmon/netmon.h"
#include "net/rpc/conn.h"
#include "net/rpc/dial_test_support.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/http_response.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/security_registry.h"
#include "net/rpc/server_identity.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/testpoints/testpoints.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/test_security.h"
#include "util/status/classify.h"

namespace rpc::dialtest {

using namespace std::chrono_literals;
using rillet::fakeServer;
using rillet::fakeSession;

logging::CapturedMessages& dialErrors() {
  // Capturing starts with the first call, which is why SetUpTestSuite() calls this and dialInfos()
  // ahead of the tests.
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kError);
  return records;
}
logging::CapturedMessages& dialInfos() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kInfo);
  return records;
}

// The count takes in ".", ".." and the descriptor that opendir() itself holds. They add the same
// amount to each count, so the result is good for comparing two counts and not as an absolute
// number.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

std::string le32Bytes(uint32_t v) {
  std::string out;
  // Lowest byte first, whatever the host's byte order: 0x80000000 becomes 00 00 00 80.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A frame of a bare RPC_Response header of `type` with `data` bytes after it.
std::string rawFrame(int32_t type, std::string_view data = "") {
  // Only the type is set, so the header stays small: the types used below serialize to 2 bytes,
  // one for the tag and one for the value. That is the 0x2 in the expected error records.
  RPC_Response hdr;
  hdr.set_type(type);
  const std::string h = hdr.SerializeAsString();
  return rillet::encodePreamble(static_cast<uint32_t>(h.size()), static_cast<uint32_t>(data.size())) + h +
         std::string(data);
}

std::string statusText(std::string_view text) { return rpcstatus::New(rpcstatus::Unreachable, text).Err().Message(); }

class DialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    dialErrors();
    dialInfos();
  }
  void SetUp() override { internal::resetSecurityRegistriesForTest(); }
  void TearDown() override {
    internal::resetSecurityRegistriesForTest();
    // Undoes the shortened handshake timeout of SilentServerTimesOutThroughTheTestPoint; a
    // leftover 50 ms could fail a later test's dial.
    testpoints::Client18468511().SetTimeout(0s);
    ASSERT_TRUE(logging::SetVerbosity("0").ok());
    // Take() empties what was captured, so that a test that counts records sees its own.
    dialErrors().Take();
    dialInfos().Take();
    rillet::takeClientHandshakes();
  }
};

TEST_F(DialTest, UpgradeRequestAndTag) {
  struct row {
    const char* flag;
    int version;
  };
  for (const row& r : {row{"true", 9}, row{"false", 7}}) {
    SCOPED_TRACE(r.flag);
    rpctest::ScopedFlag flag("rpc_opt_in_client_connection_failure_status", r.flag);
    auto server = fakeServer::tcp();
    server->serve([&](fakeSession& s) {
      // The fake server's calls return an error that tests true on failure, so the `!` lets the
      // options exchange go ahead after a successful upgrade. awaitClose() then holds the
      // connection open until the client closes it.
      if (s.readRequest().ok() && !s.sendUpgradeOK(r.version)) (void)s.exchangeOptions(r.version);
      s.awaitClose();
    });
    dialer d(*server);
    // dial() takes the tag's time somewhere between these two readings, so bracketing it checks
    // the value without a fixed tolerance.
    const core::Duration before = core::Now() - startTime();
    const core::Error err = d.dial();
    const core::Duration after = core::Now() - startTime();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(d.c->wireProtocol, r.version);
    // The target and the time since start-up as a duration text.
    ASSERT_TRUE(d.c->tag.starts_with("backend.test:80 @")) << d.c->tag;
    // Skips the 17 characters of "backend.test:80 @", leaving the duration text.
    core::Result<core::Duration> since = core::ParseDuration(std::string_view(d.c->tag).substr(17));
    ASSERT_TRUE(since.ok()) << d.c->tag;
    EXPECT_GE(*since, before);
    EXPECT_LE(*since, after);
    EXPECT_EQ(d.c->Protocol(), "");
    // The close has to come before join(), because the server's handler sits in awaitClose() until
    // then. The recorded request is read after join(), when the handler can no longer be writing
    // it.
    d.c->close();
    server->join();
    EXPECT_EQ(server->request(),
              core::Sprintf("GET /___rPc_sWiTcH___ HTTP/1.0\nX-Velmor-RpcProtocolVersion: 1.%d\n\n", r.version));
  }
}

TEST_F(DialTest, UpgradeResponses) {
  struct row {
    const char* name;
    std::string response;  // then the server waits for the client's close
    std::string wantErr;   // empty: the dial succeeds
    int version = 0;
    bool thenClose = false;  // the server closes after the response
  };
  // The client reports the header's name in canonical MIME form, one capital after each hyphen,
  // and not as it was sent.
  const std::string kBad = "bad X-Velmor-Rpcprotocolversion: ";
  // The minor version is compared as an integer: "1.10" is 10, above the 9 that was sent, and
  // "1.3" is below the minimum of 4. A sign is parsed too, so "1.-5" is -5 and fails as too small,
  // not as malformed. Values that cannot be read as 1.N are reported without the "interpreted as"
  // part. A 204 passes as a 200 does, while a 101 is refused.
  const row rows[] = {
      {"version sent", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.9\n\n", "", 9},
      {"name in any case, CRLF lines", "HTTP/1.1 200 OK\r\nx-velmor-rpcprotocolversion:  1.5 \r\n\r\n", "", 5},
      {"204", "HTTP/1.0 204 No Content\nX-Velmor-RpcProtocolVersion: 1.4\n\n", "", 4},
      {"larger than sent", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.10\n\n",
       kBad + "\"1.10\" interpreted as 1.10 larger than sent version 1.9"},
      {"below minimum", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.3\n\n",
       kBad + "\"1.3\" interpreted as 1.3 below minimum of 1.4"},
      {"absent", "HTTP/1.0 200 OK\nServer: x\n\n", kBad + "\"\""},
      {"major 2", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 2.9\n\n", kBad + "\"2.9\""},
      {"no dot", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1x9\n\n", kBad + "\"1x9\""},
      {"no minor", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.\n\n", kBad + "\"1.\""},
      {"101", "HTTP/1.0 101 Switching Protocols\nX-Velmor-RpcProtocolVersion: 1.9\n\n",
       "server rejected connection: 101 Switching Protocols"},
      {"404", "HTTP/1.0 404 Not Found\n\n", "server rejected connection: 404 Not Found"},
      {"not HTTP", "SSH-2.0-OpenServer\n", "invalid server response: not Rillet, or ancient Rillet"},
      {"bad status code", "HTTP/1.0 2x0 OK\n\n", "reading server HTTP response: malformed HTTP status code \"2x0\""},
      {"bad HTTP version", "HTTP/one 200 OK\n\n", "reading server HTTP response: malformed HTTP version \"HTTP/one\""},
      {"status line without a status", "HTTP/1.0\n\n",
       "reading server HTTP response: malformed HTTP response \"HTTP/1.0\""},
      {"sign in the version", "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.-5\n\n",
       kBad + "\"1.-5\" interpreted as 1.-5 below minimum of 1.4"},
      {"bad header line", "HTTP/1.0 200 OK\nno colon here\n\n",
       "reading server HTTP response: malformed MIME header line: \"no colon here\""},
      {"cut short", "HTTP/1.0 200 OK\nX-Velmor", "reading server HTTP response: unexpected EOF", 0, true},
      {"closed", "", "reading initial server response: EOF", 0, true},
  };
  const std::vector<netmon::EntryPtr> monitored = netmon::PortMap().Active();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto server = fakeServer::tcp();
    // Counted with the server made but nothing dialled, so a descriptor left by either end of the
    // connection shows up in the comparison below.
    const size_t fds = openDescriptors();
    server->serve([&](fakeSession& s) {
      // Returning from the handler closes the connection, which is how the `thenClose` rows make
      // the client meet an end of file before or within the head.
      if (!s.readRequest().ok() || s.send(r.response) || r.thenClose) return;
      if (r.wantErr.empty()) (void)s.exchangeOptions(r.version);
      s.awaitClose();
    });
    {
      // The inner block destroys the dialer before descriptors and monitor entries are counted.
      // Rows that succeed leave by `continue`, since the leak checks concern failed dials.
      dialer d(*server);
      const core::Error err = d.dial();
      if (r.wantErr.empty()) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(d.c->wireProtocol, r.version);
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
      EXPECT_EQ(err.Message(), statusText(r.wantErr));
      EXPECT_EQ(d.c, nullptr);
    }
    server->join();
    // Nothing of the failed dial is left open or monitored.
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(netmon::PortMap().Active().size(), monitored.size());
  }
}

TEST_F(DialTest, SilentServerTimesOutThroughTheTestPoint) {
  testpoints::Client18468511().SetTimeout(50ms);
  auto server = fakeServer::tcp();
  server->serve([](fakeSession& s) {
    (void)s.readRequest();
    s.awaitClose();
  });
  dialer d(*server);
  const core::Error err = d.dial();
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
  EXPECT_EQ(err.Message(), statusText("reading initial server response: i/o timeout"));
  const std::vector<core::Duration> recorded = testpoints::Client18468511().ClientTimeouts();
  ASSERT_FALSE(recorded.empty());
  // The test point records the timeout that dial() passed in, 30 s, and not the 50 ms it handed
  // back instead.
  EXPECT_EQ(recorded.back(), 30s);
}

TEST_F(DialTest, HeadPastTheLimitIsRefusedWithoutWaiting) {
  auto server = fakeServer::tcp();
  server->serve([](fakeSession& s) {
    if (!s.readRequest().ok()) return;
    // No blank line ends this head, so a reader without a limit would go on waiting. The loop
    // appends 44-byte lines to the 16-byte status line until the size passes 65536 + 4096 = 69632,
    // which takes 1583 of them and gives 69668 bytes.
    std::string head = "HTTP/1.0 200 OK\n";
    while (head.size() <= maxResponseHead + 4096) head += "X-Padding: 0123456789abcdef0123456789abcdef\n";
    s.send(head);
    s.awaitClose();
  });
  dialer d(*server);
  // The handshake timeout stays 30 s: only the limit ends this dial.
  const core::Error err = d.dial();
  EXPECT_EQ(err.Message(), statusText("reading server HTTP response: response head exceeds 65536 bytes"));
}

// The addresses the process's connect-error hooks were given, from the
// first use on (hooks cannot be removed, so one records for every test).
std::vector<std::string> takeConnectErrors() {
  static std::mutex mu;
  static std::vector<std::string> seen;
  // A local static's initializer runs once, even with concurrent first calls, so the hook is added
  // a single time. The lambda needs no captures because `mu` and `seen` are static.
  static const bool added = [] {
    AddConnectErrorMonitor([](const netaddr::Addr& addr) {
      std::lock_guard lock(mu);
      seen.push_back(addr.String());
    });
    return true;
  }();
  (void)added;
  std::lock_guard lock(mu);
  // Returns the addresses so far and leaves the list empty, so a call whose result is dropped acts
  // as a reset.
  return std::exchange(seen, {});
}

TEST_F(DialTest, DialFailureIsUnreachable) {
  auto server = fakeServer::tcp();
  // The address must be read before reset() destroys the server. Its port is then closed, so a
  // connect to it is refused at once instead of timing out.
  const std::string address = server->address();
  server.reset();  // nothing listens there now
  auto cc = rillet::newTestChannel({.target = "backend.test:80"});
  auto nc = rillet::attachBackend(*cc, address);
  takeConnectErrors();
  auto [c, err] = nc->dial();
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
  // The hooks get the address whose connect failed.
  EXPECT_EQ(takeConnectErrors(), std::vector<std::string>{address});
  // This test builds its channel and backend by hand, without `dialer`, so it has to take them out
  // of the profiles itself.
  netAddrConnProfile().Remove(nc.get());
  clientConnProfile().Remove(cc.get());
}

TEST_F(DialTest, SecurityVersions) {
  struct row {
    const char* name;
    bool narv1;
    bool enabled;        // the layer's versions are enabled
    std::string header;  // the response's security version line
    std::string wantSent;
    std::string wantErr;  // empty: the dial succeeds
    uint32_t wantVersion;
  };
  const std::string noSecurity = errNoSecurity().Message();
  // Both versions are enabled in the first four rows, yet with the flag off just 2 is offered. A
  // response without a version line then means version 1, even when 1 was not offered. 4294967296
  // is 2^32, one more than a uint32_t holds. In the last row no version is enabled: the line goes
  // out empty and the dial carries on with version 0 until the layer is looked up.
  const row rows[] = {
      {"narv1 off", false, true, "", "2", "", 1},
      {"narv1 on", true, true, "", "1 2", "", 1},
      {"server names 2", false, true, "X-Velmor-SecurityVersion: 2\n", "2", "", 2},
      {"bad version", false, true, "X-Velmor-SecurityVersion: 4294967296\n", "2",
       "bad X-Velmor-Securityversion: \"4294967296\"", 0},
      {"none available", false, false, "", "", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    internal::resetSecurityRegistriesForTest();
    if (r.enabled) {
      rillet::RegisterTestSecurity("narv", {1, 2});
    } else {
      for (uint32_t v : {1u, 2u}) RegisterSecurity("narv", v, {.Enabled = [] { return false; }});
    }
    rpctest::ScopedFlag narv1("rpc_client_enable_narv1", r.narv1 ? "true" : "false");
    // dial() logs the chosen security version at verbosity 2, and the check below looks for that
    // record.
    ASSERT_TRUE(logging::SetVerbosity("2").ok());
    dialInfos().Take();
    auto server = fakeServer::tcp();
    server->serve([&](fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(9, r.header)) return;
      if (!s.serverHandshake("narv")) (void)s.exchangeOptions(9, 2);
      s.awaitClose();
    });
    dialer d(*server, "narv");
    const core::Error err = d.dial();
    if (d.c != nullptr) d.c->close();
    server->join();
    // Both registered versions contribute an entry here, even when only version 2 is offered.
    const std::string info = r.enabled ? "X-Velmor-SecurityInfo: testsec:narv,testsec:narv\n" : "";
    EXPECT_EQ(server->request(), "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Velmor-RpcProtocolVersion: 1.9\n"
                                 "X-Velmor-SecurityProtocol: narv\nX-Velmor-SecurityVersion: " +
                                     r.wantSent + "\n" + info + "\n");
    if (!r.wantErr.empty()) {
      EXPECT_EQ(err.Message(), statusText(r.wantErr));
      // A bad version fails the dial before the version record is written, so the check for that
      // record is skipped.
      continue;
    }
    bool sawVersion = false;
    for (const std::string& m : dialInfos().Take()) {
      if (m.ends_with(core::Sprintf("using security version %d", r.wantVersion))) sawVersion = true;
    }
    EXPECT_TRUE(sawVersion);
    if (!r.enabled) {
      // No layer for version 0: the ERROR of the registry and the
      // no-security message as Unreachable.
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
      // The expected text is built from the bare message, because dial() puts msg() into a new
      // Unreachable status. Starting from the full error text would add the status's own wording
      // twice.
      EXPECT_EQ(err.Message(), statusText(status::FromError(errNoSecurity()).first->msg()));
      EXPECT_EQ(dialErrors().Take(), std::vector<std::string>{"connection to 127.0.0.1: " + errNoSecurity().Message()});
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(d.c->Protocol(), "narv");
    EXPECT_EQ(d.cc->NextProtocol(), "narv-next");
  }
}

TEST_F(DialTest, ConfiguredNameGoesOutMapped) {
  // "wire-narv" is registered for the configured name "conf", so the request carries "wire-narv"
  // with its version, and no info line because its SecurityInfo is empty. The layer itself is
  // still looked up as "conf": were the wire name used, this InitSecurity would fail the dial with
  // its own error.
  RegisterSecurity("wire-narv", 3,
                   {.InitSecurity = [](AuthIO&) -> std::pair<std::unique_ptr<AuthInfo>, core::Error> {
                      return {nullptr, core::New("looked up under the wire name")};
                    },
                    .SecurityInfo = [] { return std::string(); },
                    .Enabled = [] { return true; }},
                   "conf");
  rillet::RegisterTestSecurity("conf", {3});
  auto server = fakeServer::tcp();
  server->serve([](fakeSession& s) {
    if (!s.readRequest().ok() || s.sendUpgradeOK(9)) return;
    if (!s.serverHandshake("conf")) (void)s.exchangeOptions(9, 2);
    s.awaitClose();
  });
  dialer d(*server, "conf");
  ASSERT_FALSE(d.dial());
  EXPECT_EQ(d.c->Protocol(), "conf");
  d.c->close();
  server->join();
  EXPECT_EQ(server->request(), "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Velmor-RpcProtocolVersion: 1.9\n"
                               "X-Velmor-SecurityProtocol: wire-narv\nX-Velmor-SecurityVersion: 3\n\n");
}

// What the server sends after reading the client's first packet, and what
// the handshake makes of it.
TEST_F(DialTest, PreAuthenticationPackets) {
  RPC_AuthMessage welcome;
  welcome.set_session_id(rillet::kTestSessionID);
  welcome.set_protocol("narv");
  welcome.set_token("welcome");
  const std::string welcomeBody = welcome.SerializeAsString();
  // A packet is 8 bytes of 0xFF, the body's length in 4 little-endian bytes, then the body. The
  // leading 0xFF bytes set it apart from a frame, which starts with a preamble.
  const std::string packet = std::string(8, '\xFF') + le32Bytes(static_cast<uint32_t>(welcomeBody.size())) + welcomeBody;
  ConnectionFailureStatus cfs;
  cfs.set_type(ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
  const std::string health = rawFrame(RPC_Request::HEALTH_CHECK);
  const std::string httpAgain = "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.9\n\n";
  RPC_Response cfsHeader;
  cfsHeader.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
  const std::string cfsHeaderBytes = cfsHeader.SerializeAsString();

  struct row {
    const char* name;
    bool failureStatusFlag;
    std::string sent;          // then the server waits for the close
    core::Error want;          // none: the handshake succeeds
    std::string wantError;     // the ERROR record, when one is written
  };
  // The sizes sit just past each bound: 10001 (0x2711) for a header part limited to 10000, 65537
  // (0x10001) for a failure status limited to 64 KiB, and 0x80000000, one above the largest
  // int32_t. Rows that send a bare preamble show that the announced sizes alone cause the refusal.
  // "0123456789ab" is read as three little-endian words, so "0123", bytes 30 31 32 33, is reported
  // as 0x33323130. Health checks ahead of the packet are skipped with the flag on or off.
  const row rows[] = {
      {"three health checks first", true, health + health + health + packet, {}, ""},
      {"health checks, flag off", false, health + packet, {}, ""},
      {"another frame type", true, rawFrame(RPC_Request::CANCEL_REQUEST), errMissingAuth(),
       "unexpected packet before authentication: type: 2"},
      {"announced length too large", true, std::string(8, '\xFF') + le32Bytes(0x80000000), errAuthTooLong(), ""},
      {"an HTTP response again", true, httpAgain, errUnexpectedHTTP(),
       "received HTTP response instead of authentication packet:\nHTTP/1.0 200 OK"},
      {"bad preamble check", true, "0123456789ab", errLengthChecksum(),
       "bad length checksum before authentication: 0x33323130 0x37363534 0x62613938"},
      {"flag off: header part above 10000", false, rillet::encodePreamble(10001, 0), errMissingAuth(),
       "invalid packet size before authentication: 0x2711 0x0"},
      {"flag off: any data part", false, rillet::encodePreamble(2, 1), errMissingAuth(),
       "invalid packet size before authentication: 0x2 0x1"},
      {"flag on: header part above 10000", true, rillet::encodePreamble(10001, 0), errMissingAuth(),
       "invalid packet size before authentication: 0x2711 0x0"},
      {"flag on: failure status above 64 KiB", true,
       rillet::encodePreamble(static_cast<uint32_t>(cfsHeaderBytes.size()), 65537) + cfsHeaderBytes, errMissingAuth(),
       "invalid packet size before authentication: 0x2 0x10001"},
      {"flag on: health check with data", true, rawFrame(RPC_Request::HEALTH_CHECK, "x"), errMissingAuth(),
       "invalid packet size before authentication: 0x2 0x1"},
      {"flag on: connection failure status", true,
       rawFrame(RPC_Request::CONNECTION_FAILURE_STATUS, cfs.SerializeAsString()),
       errTotalConnectionFailureStatus(), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    internal::resetSecurityRegistriesForTest();
    rillet::RegisterTestSecurity("narv", {2});
    rpctest::ScopedFlag flag("rpc_opt_in_client_connection_failure_status", r.failureStatusFlag ? "true" : "false");
    auto server = fakeServer::tcp();
    std::string hello;
    server->serve([&](fakeSession& s) {
      // The answer may not exceed the version the client sent, hence 7 when the flag is off; 9
      // would fail the upgrade as larger than sent.
      if (!s.readRequest().ok() || s.sendUpgradeOK(r.failureStatusFlag ? 9 : 7)) return;
      core::Result<RPC_AuthMessage> got = s.readAuth();
      // Written while the server's handler runs, so the test reads it after join().
      if (got.ok()) hello = got->token();
      s.send(r.sent);
      if (!r.want) (void)s.exchangeOptions(r.failureStatusFlag ? 9 : 7, 2);
      s.awaitClose();
    });
    dialer d(*server, "narv");
    const core::Error err = d.dial();
    if (d.c != nullptr) d.c->close();
    server->join();
    EXPECT_EQ(hello, "hello backend.test:80");
    const std::vector<std::string> errors = dialErrors().Take();
    if (!r.want) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(errors.empty());
      continue;
    }
    // Compares the error itself and not just its text. securityStatus() hands back unchanged an
    // error that already is Unreachable, so the fixed statuses reach the caller as they are.
    EXPECT_TRUE(err == r.want) << err.Message();
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
    if (r.wantError.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(r.wantError), std::string::npos) << errors[0];
      EXPECT_TRUE(errors[0].starts_with("RPC(rpc.conn(client, 127.0.0.1:")) << errors[0];
      // The 12 bytes and what came after them, up to 256 more.
      if (r.want == errUnexpectedHTTP()) {
        EXPECT_NE(errors[0].find("RpcProtocolVersion: 1.9"), std::string::npos);
      }
    }
    if (r.want == errTotalConnectionFailureStatus()) {
      // The status reaches the channel's record of the address.
      std::shared_ptr<netAddrInfo> info = rillet::infoOf(*d.cc, server->address());
      // dial() records the status on the channel before it fails, so it can be read here although
      // no connection was returned.
      ASSERT_NE(info, nullptr);
      EXPECT_TRUE(info->isConnectionFailureStatus);
      ASSERT_NE(info->connectionFailureStatus, nullptr);
      EXPECT_EQ(info->connectionFailureStatus->type(), ConnectionFailureStatus::SERVER_CONNECTION_LIMIT_REACHED);
    }
  }
}

TEST_F(DialTest, AnnouncedPacketBodyGrowsOnlyWithTheBytes) {
  rillet::RegisterTestSecurity("narv", {2});
  auto server = fakeServer::tcp();
  server->serve([](fakeSession& s) {
    if (!s.readRequest().ok() || s.sendUpgradeOK(9) || !s.readAuth().ok()) return;
    // 0x7FFFFF00 is 2147483392, under the 0x80000000 that is refused as too long, so the client
    // starts reading the body. It gets 1024 bytes and then the end of the connection, as the
    // handler returns.
    s.send(std::string(8, '\xFF') + le32Bytes(0x7FFFFF00) + std::string(1024, 'a'));
  });
  dialer d(*server, "narv");
  const core::Error err = d.dial();
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
  EXPECT_EQ(err.Message(), statusText("unexpected EOF"));
  // The buffer may have grown past the 1024 bytes received, but to no more than 8192, far from the
  // nearly 2 GiB announced. Reserving the announced length up front would fail this check.
  EXPECT_LE(internal::authBodyCapacityAtFailureForTest(), 8u << 10);
  EXPECT_GE(internal::authBodyCapacityAtFailureForTest(), 1024u);
}

TEST_F(DialTest, UnixSocketPeerIsVerified) {
  core::TempDir dir;
  // With a lower verbosity a record of the peer check could be filtered out, and the TCP row's
  // search for "uid/gid" would then pass without proving anything.
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  struct row {
    const char* name;
    bool unix;
  };
  for (const row& r : {row{"unix", true}, row{"tcp", false}}) {
    SCOPED_TRACE(r.name);
    internal::resetSecurityRegistriesForTest();
    rillet::RegisterTestSecurity("narv", {2});
    dialInfos().Take();
    auto server = r.unix ? fakeServer::unix(dir.path() + "/backend.sock") : fakeServer::tcp();
    server->serve([](fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(9)) return;
      if (!s.serverHandshake("narv")) (void)s.exchangeOptions(9, 2);
      s.awaitClose();
    });
    dialer d(*server, "narv");
    ASSERT_FALSE(d.dial());
    d.c->close();
    server->join();
    const std::vector<rillet::offeredIO> offers = rillet::takeClientHandshakes();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].target, "backend.test:80");
    EXPECT_EQ(offers[0].securityInfo, "");
    EXPECT_FALSE(offers[0].advertisePSP);
    // dial() asks for the peer check when both the socket and the protocol are unix, and offers
    // passthrough if it succeeds. Here the peer is this same process. For TCP the value stays
    // false without a check.
    EXPECT_EQ(offers[0].advertiseUdsPassthrough, r.unix);
    if (!r.unix) {
      // The peer check is not asked over TCP (it would log its failure).
      for (const std::string& m : dialInfos().Take()) EXPECT_EQ(m.find("uid/gid"), std::string::npos) << m;
    }
  }
  ::unlink((dir.path() + "/backend.sock").c_str());
}

}  // namespace rpc::dialtest
