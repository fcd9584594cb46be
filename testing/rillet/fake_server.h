// A scripted fake server for the client's dial: it listens on 127.0.0.1
// port 0 or on a Unix-domain socket, accepts one connection on a thread of
// its own and runs the test's script on it. The script reads the upgrade
// request (kept byte for byte), answers as the test chooses (a response
// text, a fault, silence, a close), and exchanges pre-authentication packets
// and frames made and read with the test codec. Every read and write of a
// session reports failure instead of stopping, so a script never hangs on a
// client that gave up: the client closing ends its reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/test_security.h"

class RPC_AuthMessage;

namespace rillet {

// One accepted connection.
class fakeSession {
 public:
  explicit fakeSession(int fd) : fd_(fd) {}
  ~fakeSession();
  fakeSession(const fakeSession&) = delete;
  fakeSession& operator=(const fakeSession&) = delete;

  // Reads up to and including the empty line that ends the upgrade request
  // (one line feed alone), byte by byte so nothing after it is taken.
  core::Result<std::string> readRequest();
  // "HTTP/1.0 200 OK", the version header with 1.<version>, `headers`
  // (whole lines), the empty line.
  core::Error sendUpgradeOK(int version, std::string_view headers = "");
  core::Error send(std::string_view bytes);
  core::Result<std::string> readExactly(size_t n);

  // A pre-authentication packet: eight 0xFF bytes, the length, the message.
  core::Error writeAuth(const RPC_AuthMessage& msg);
  core::Result<RPC_AuthMessage> readAuth();
  // The test layer's server handshake over this session's packets.
  core::Error serverHandshake(std::string protocol);
  // The client side, for a session that is a test's client.
  core::Error clientHandshake(std::string protocol);

  // A frame of the test codec, at `level`, with the session's layer.
  core::Error sendFrame(int level, const google::protobuf::MessageLite& header, std::string_view payload);
  // The next frame whose header is of the kind of `kind`.
  core::Result<decodedFrame> readFrame(const google::protobuf::MessageLite& kind);

  // A CHANNEL_OPTIONS response frame carrying `options` (serialised server
  // options, or any bytes) at `level`: checksummed, signed or encrypted
  // with the session's layer.
  core::Error sendServerOptions(std::string_view options, int level = 0);
  // The channel options exchange of a dial: reads the client's options frame
  // and, from wire version 5 on, answers with empty server options at
  // `level`.
  core::Error exchangeOptions(int version, int level = 0);

  // Reads and drops everything until the client closes: silence.
  void awaitClose();
  // Closes the connection; with `reset`, so that the client sees a reset.
  void close(bool reset = false);

  testSecurity& security() { return sec_; }
  // What readRequest read.
  const std::string& request() const { return request_; }

 private:
  int fd_;
  std::string request_;
  testSecurity sec_;
};

class fakeServer {
 public:
  // Listens on 127.0.0.1, port 0.
  static std::unique_ptr<fakeServer> tcp();
  // Listens on a Unix-domain socket at `path`.
  static std::unique_ptr<fakeServer> unix(const std::string& path);
  ~fakeServer();
  fakeServer(const fakeServer&) = delete;
  fakeServer& operator=(const fakeServer&) = delete;

  // "tcp" or "unix", and the address a client dials.
  const std::string& network() const { return network_; }
  const std::string& address() const { return address_; }

  // Accepts one connection on a thread of its own and runs `script` on it;
  // the connection is closed when the script returns.
  void serve(std::function<void(fakeSession&)> script);
  // Waits for the script's end.
  void join();

  // The upgrade request as the session read it (after join).
  std::string request();

 private:
  fakeServer(int listener, std::string network, std::string address)
      : listener_(listener), network_(std::move(network)), address_(std::move(address)) {}

  int listener_;
  std::string network_, address_;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

}  // namespace rillet
