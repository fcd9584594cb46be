// The fake server's sockets and session steps, on plain blocking system
// calls: nothing here shares code with the client it serves.
#include "testing/rillet/fake_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "core/syserror.h"
#include "net/rpc/rpc.pb.h"
#include "testing/rillet/sockets.h"

namespace rillet {
namespace {

// Plays the server's side of one connection at a time. serve accepts it on a thread, wraps the
// descriptor in a session and runs the script; join ends that before the next serve or the
// destructor goes on. Session reads and writes pass through two loops that retry interrupted calls
// and turn failures into error values. Frames use the session's own layer, while a handshake
// builds one for itself. The test gets the request as a copy made under the mutex once the script
// returns.
core::Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE it holds
    // back would by default end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::PathError("send", "", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One read of at most `n` bytes; "EOF" when the client closed.
core::Result<size_t> readSome(int fd, char* out, size_t n) {
  for (;;) {
    const ssize_t k = ::recv(fd, out, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return core::PathError("recv", "", errno);
    if (k == 0) return core::New("EOF");
    return static_cast<size_t>(k);
  }
}

uint32_t le32(std::string_view b) {
  // Each byte passes through uint8_t first: where char is signed, 0xFF would otherwise widen to
  // all ones and spoil the higher bytes. The caller must supply at least four bytes.
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// The test layer's server side over a session.
class sessionIO final : public rpc::AuthIO {
 public:
  explicit sessionIO(fakeSession& s) : s_(s) {}
  std::string Addr() override { return "client"; }
  bool AdvertisePSP() override { return false; }
  bool AdvertiseUdsPassthrough() override { return false; }
  core::Error ReadAuth(RPC_AuthMessage& msg) override {
    core::Result<RPC_AuthMessage> got = s_.readAuth();
    if (!got.ok()) return got.error();
    msg = std::move(*got);
    return {};
  }
  const security_narv_l2::SecureWrapperCryptoOptions* SecureWrapperCryptoOptions() override { return nullptr; }
  std::string SecurityInfo() override { return {}; }
  const server_authz::UnrestrictedClientPolicy* ServerAuthorizationPolicy() override { return nullptr; }
  std::string Target() override { return {}; }
  core::Error WriteAuth(const RPC_AuthMessage& msg) override { return s_.writeAuth(msg); }

 private:
  fakeSession& s_;
};

}  // namespace

fakeSession::~fakeSession() { close(); }

core::Result<std::string> fakeSession::readRequest() {
  std::string got;
  char c = 0;
  while (!got.ends_with("\n\n") && got != "\n") {
    core::Result<size_t> n = readSome(fd_, &c, 1);
    if (!n.ok()) return n.error();
    got += c;
  }
  request_ = got;
  return got;
}

core::Error fakeSession::sendUpgradeOK(int version, std::string_view headers) {
  return send(core::Sprintf("HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.%d\n%s\n", version, headers));
}

core::Error fakeSession::send(std::string_view bytes) { return writeAll(fd_, bytes); }

core::Result<std::string> fakeSession::readExactly(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Asking for no more than what is missing leaves the next packet in the socket. With `n` of 0
    // the loop is skipped, so an empty body needs no read.
    core::Result<size_t> k = readSome(fd_, out.data() + got, n - got);
    if (!k.ok()) return k.error();
    got += *k;
  }
  return out;
}

core::Error fakeSession::writeAuth(const RPC_AuthMessage& msg) {
  const std::string body = msg.SerializePartialAsString();
  std::string packet(8, '\xFF');
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<char>(body.size() >> (8 * i)));
  return send(packet + body);
}

core::Result<RPC_AuthMessage> fakeSession::readAuth() {
  core::Result<std::string> pre = readExactly(12);
  if (!pre.ok()) return pre.error();
  if (pre->substr(0, 8) != std::string(8, '\xFF')) return core::New("fake server: not a pre-authentication packet");
  core::Result<std::string> body = readExactly(le32(std::string_view(*pre).substr(8)));
  if (!body.ok()) return body.error();
  RPC_AuthMessage msg;
  if (!msg.ParseFromString(*body)) return core::New("fake server: bad pre-authentication message");
  return msg;
}

core::Error fakeSession::serverHandshake(std::string protocol) {
  testSecurity layer(std::move(protocol));
  sessionIO io(*this);
  return layer.ServerHandshake(io);
}

core::Error fakeSession::clientHandshake(std::string protocol) {
  testSecurity layer(std::move(protocol));
  sessionIO io(*this);
  return layer.ClientHandshake(io);
}

core::Error fakeSession::sendFrame(int level, const google::protobuf::MessageLite& header, std::string_view payload) {
  return send(encodeFrame(level, header, payload, "", sec_));
}

core::Result<decodedFrame> fakeSession::readFrame(const google::protobuf::MessageLite& kind) {
  core::Result<std::string> pre = readExactly(12);
  if (!pre.ok()) return pre.error();
  // Added in 64 bits, since two 32-bit lengths can wrap: 0xFFFFFFFF + 2 would come out as 1 and
  // pass the limit below. The limit comes before the preamble check in decodeFrame, so a garbled
  // length cannot make the read wait for gigabytes.
  const uint64_t rest = uint64_t{le32(*pre)} + le32(std::string_view(*pre).substr(4));
  if (rest > (64u << 20)) return core::New("fake server: frame too large");
  core::Result<std::string> body = readExactly(static_cast<size_t>(rest));
  if (!body.ok()) return body.error();
  return decodeFrame(*pre + *body, kind, sec_);
}

core::Error fakeSession::exchangeOptions(int version, int level) {
  core::Result<decodedFrame> got = readFrame(RPC_Request());
  if (!got.ok()) return got.error();
  if (version < 5) return {};
  return sendServerOptions(RPC_ServerChannelOptions().SerializeAsString(), level);
}

core::Error fakeSession::sendServerOptions(std::string_view options, int level) {
  RPC_Response hdr;
  hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
  hdr.set_id(0);
  // Level 0 goes out before a security header is set; the other levels need one, because
  // decodeFrame tells them apart by it.
  if (level == 0) return send(encodeFrame(0, hdr, options, "", sec_));
  RPC_SecurityHeader* sh = hdr.mutable_sec_header();
  sh->set_session_id(kTestSessionID);
  if (level == 1) return send(encodeFrame(1, hdr, options, "", sec_));
  sh->set_protection_type(RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
  // At level 2 the full header travels encrypted, so this clear one must carry the protection
  // type: without it the reader would take the frame for a signed one.
  RPC_Response clear;
  clear.set_type(hdr.type());
  clear.set_id(0);
  *clear.mutable_sec_header() = hdr.sec_header();
  return send(encodeFrame(2, hdr, options, "", sec_, &clear));
}

void fakeSession::awaitClose() {
  char buf[4096];
  while (readSome(fd_, buf, sizeof buf).ok()) {
  }
}

void fakeSession::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger switched on with a time of zero makes close drop unsent data and, on TCP, send a
    // reset in place of the normal end.
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Marks the session closed, so that the destructor cannot close a descriptor number the process
  // has since given to something else.
  fd_ = -1;
}

std::unique_ptr<fakeServer> fakeServer::tcp() {
  std::string address;
  const int fd = listenLoopback(4, address, "fake server");
  return std::unique_ptr<fakeServer>(new fakeServer(fd, "tcp", address));
}

std::unique_ptr<fakeServer> fakeServer::unix(const std::string& path) {
  return std::unique_ptr<fakeServer>(new fakeServer(listenUnix(path, 4, "fake server"), "unix", path));
}

fakeServer::~fakeServer() {
  // The thread uses the listener, the mutex and request_, so it must end before they go;
  // destroying a std::thread that is still joinable would also terminate the process.
  join();
  ::close(listener_);
}

void fakeServer::serve(std::function<void(fakeSession&)> script) {
  // Assigning over a joinable thread terminates the process, so a second call first waits for the
  // earlier script.
  join();
  thread_ = std::thread([this, script = std::move(script)] {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Declared before the lock, the session is destroyed after it: the connection closes once the
    // request is copied and the mutex released.
    fakeSession session(fd);
    script(session);
    std::lock_guard lock(mu_);
    request_ = session.request();
  });
}

void fakeServer::join() {
  if (thread_.joinable()) thread_.join();
}

std::string fakeServer::request() {
  std::lock_guard lock(mu_);
  return request_;
}

}  // namespace rillet
