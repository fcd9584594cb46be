// Run by hand: what the loopback server keeps after clients that send calls
// and never read their answers. Each round, one raw client sends --calls echo
// requests of --payload bytes, waits until every handler ran (most of them
// then wait to write an answer nobody reads), and goes; once the server let
// its session go and the handler threads ended, a line gives the process's
// threads, resident memory, the allocator's figures (in use, and free but
// kept), the bytes idle in the frame pools and the resident memory after the
// allocator gave its free pages back.
//   bench_rpcunread [--rounds=5] [--calls=20000] [--payload=4096]
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/temp_dir.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/wire_message.h"
#include "testing/rillet/client_start.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/sockets.h"
#include "testing/rillet/test_security.h"

namespace {

struct options {
  int rounds = 5;
  int calls = 20000;
  size_t payload = 4096;
};

bool parseOptions(int argc, char** argv, options& opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return arg.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (const char* v = value("--rounds=")) {
      opts.rounds = std::atoi(v);
    } else if (const char* v = value("--calls=")) {
      opts.calls = std::atoi(v);
    } else if (const char* v = value("--payload=")) {
      opts.payload = static_cast<size_t>(std::atoll(v));
    } else {
      return false;
    }
  }
  return opts.rounds > 0 && opts.calls > 0;
}

// The upgrade, the channel options and `calls` requests, as one client sends
// them.
std::string clientBytes(int calls, size_t payload) {
  rillet::testSecurity sec;
  std::string out = rillet::clientStart(0);
  rillet::EchoRequest req;
  req.set_text(std::string(payload, 'u'));
  const std::string body = req.SerializeAsString();
  for (int i = 1; i <= calls; ++i) {
    RPC_Request hdr;
    hdr.set_type(RPC_Request::REQUEST);
    hdr.set_id(static_cast<uint64_t>(i));
    hdr.set_method("/Echo.Plain");
    out += rillet::encodeFrame(0, hdr, body, "", sec);
  }
  return out;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("bench_rpcunread: send");
      std::exit(1);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

size_t threads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Idle buffers of every size class, by their capacity, and idle records.
size_t pooledBytes() {
  size_t bytes = rpc::internal::pooledMessagesForTest() * sizeof(rpc::message);
  for (int c = 0; c < rpc::numBufSizes; ++c) {
    bytes += rpc::internal::pooledBuffersForTest(c) * (rpc::initialMsgBufSize << c);
  }
  return bytes;
}

void report(const char* when) {
  const struct mallinfo2 mi = ::mallinfo2();
  const double rss = residentMiB();
  const size_t pooled = pooledBytes();
  ::malloc_trim(0);
  std::printf("%-9s threads=%zu rss=%.1fMiB in_use=%.1fMiB free_kept=%.1fMiB mmapped=%.1fMiB pools=%.1fMiB "
              "rss_after_trim=%.1fMiB\n",
              when, threads(), rss, mib(mi.uordblks), mib(mi.fordblks), mib(mi.hblkhd), mib(pooled), residentMiB());
  std::fflush(stdout);
}

// One client that sends `bytes`, waits until the server handled
// `handledAfter` calls in all, then goes; returns once the server let its
// session go and the threads are back to `base` (none: not waited for).
bool runClient(rillet::loopbackServer& server, std::string bytes, int64_t handledAfter,
               std::optional<size_t> base) {
  const int fd = rillet::connectLoopback(server.network(), server.address());
  sendAll(fd, bytes);
  bytes = std::string();  // the client's own bytes are not the server's
  // A hand-run measure: polling is good enough here.
  while (server.handled("/Echo.Plain") < handledAfter) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("all handled: threads=%zu rss=%.1fMiB\n", threads(), residentMiB());
  ::close(fd);
  if (!server.awaitSessionsHeld(0, std::chrono::minutes(5))) {
    std::fprintf(stderr, "bench_rpcunread: the session was not let go\n");
    return false;
  }
  // A handler thread that closed its pool ends on its own, just after.
  while (base.has_value() && threads() > *base) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parseOptions(argc, argv, opts)) {
    std::fprintf(stderr, "usage: bench_rpcunread [--rounds=N] [--calls=N] [--payload=BYTES]\n");
    return 2;
  }
  rillet::echoService echo;
  const core::TempDir dir("rpcunread");
  const std::unique_ptr<rillet::loopbackServer> server = rillet::echoServer("tcp", dir, echo);
  // A first client of one call starts what the process starts once (the
  // timer task) before the counts; its handler thread ends just after.
  if (!runClient(*server, clientBytes(1, opts.payload), 1, std::nullopt)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t base = threads();
  report("start");
  for (int round = 1; round <= opts.rounds; ++round) {
    if (!runClient(*server, clientBytes(opts.calls, opts.payload), 1 + int64_t{opts.calls} * round, base)) return 1;
    report(("round " + std::to_string(round)).c_str());
  }
  return 0;
}
