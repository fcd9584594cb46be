// The per-call instrumentation of the RPC core: the process's call hook list,
// as start-up fills it, run for the five events of one client call with a
// 1 KiB request and response (binary logging on, its writer draining into a
// route that discards the records; instrumentation on, recording into a
// statistics manager of the benchmark's own), beside the baseline of
// serialising the call's two binary log records directly.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "core/context.h"
#include "file/logging/binarylog.h"
#include "file/logging/blog.pb.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/binary_log_hook.h"
#include "net/rpc/binary_log_queue.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpcz.h"
#include "perftools/tracing/trace/trace.h"
#include "rillettest/echo.pb.h"

namespace {

constexpr size_t kPayloadBytes = 1024;

// A route that takes every record and keeps none.
class discardingRoute final : public binarylog::recordWriter {
 public:
  core::Error Flush() override { return {}; }
  core::Error WriteRecord(const file::logging::BinaryLogEntry&, const file::logging::BinaryLogEntry& record,
                          core::Time) override {
    benchmark::DoNotOptimize(&record);
    return {};
  }
};

// The benchmark's binary log: its queue drains into the discarding route.
rpc::logQueue& benchQueue() {
  static auto* info = new rpc::binaryInfoLog(
      [] { return std::make_unique<binarylog::Log>(std::make_unique<discardingRoute>(), nullptr); });
  static auto* queue = new rpc::logQueue(*info);
  return *queue;
}

// The process's start-up, with the binary log's hook writing to the
// benchmark's queue and the statistics hook recording into its own manager.
void setUpProcess() {
  rpc::InitRpc();
  if (flag::Set("rpc_binarylog", "true")) std::abort();
  for (rpc::namedHook& hook : rpc::hooks()) {
    if (hook.name == "binaryLogHook") {
      hook.run = [](rpc::hookEvent e, rpc::Call& call, rpctrace::Payload& pay) {
        rpc::logCallEvent(benchQueue(), e, call, pay);
      };
    }
  }
  static auto* manager = new rpcstats::Manager();
  rpc::statsMgr() = manager;
}

struct benchCall {
  rpc::MethodDesc md;
  // A real channel: the request-trace hook reads its protocol.
  const std::shared_ptr<rpc::ClientConn> channel = rpc::ClientConn::New();
  rpc::Call call = rpc::Call::ForClient(channel.get(), core::Context::Background());
  std::string request = std::string(kPayloadBytes, 'q');
  std::string response = std::string(kPayloadBytes, 'r');

  benchCall() {
    channel->protocol = "tcp";
    md.ArgumentType = &rillettest::EchoRequest::default_instance();
    md.ResultType = &rillettest::EchoResponse::default_instance();
    rpc::Call& c = call;
    c.md = &md;
    c.service = "Echo";
    c.monitoringName = "Echo";
    c.methodName = "Echo";
    c.id = 42;
    c.span->TraceID = 7;
    c.req = std::make_unique<RPC_Request>();
    c.req->set_id(42);
    c.req->set_method("/Echo.Echo");
    c.resp->set_id(42);
    c.remoteAddr = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.1.2.3"), 443);
    c.RequestLen = c.RespLen = static_cast<int64_t>(kPayloadBytes);
    c.elapsed = std::chrono::microseconds(250);
  }
};

void BM_CallHooksFiveClientEvents(benchmark::State& state) {
  setUpProcess();
  benchCall b;
  rpc::Call& call = b.call;
  for (auto _ : state) {
    rpctrace::Payload request{.Pay = b.request, .PayLen = static_cast<int64_t>(kPayloadBytes)};
    rpctrace::Payload response{.Pay = b.response, .PayLen = static_cast<int64_t>(kPayloadBytes)};
    call.runHooks(rpc::hookClientRequestStart, nullptr);
    call.runHooks(rpc::hookClientRequestPayload, &request);
    call.runHooks(rpc::hookClientStreamReply, nullptr);
    call.runHooks(rpc::hookClientResponse, &response);
    call.runHooks(rpc::hookClientFinished, nullptr);
  }
  benchQueue().WaitWritten();
}
BENCHMARK(BM_CallHooksFiveClientEvents);

// Appends one record of the call: its type, the header, the payload's first
// 256 bytes (the default logging size) and type, and for a request the peer
// 10.1.2.3:443.
void appendRecord(RPC_LogEntry& record, std::string& buf, RPC_LogEntry::Type type, const rpc::Call& call,
                  const std::string& payload, std::string_view payloadType) {
  record.Clear();
  record.set_type(type);
  record.set_bytes(static_cast<int32_t>(payload.size()));
  if (type == RPC_LogEntry::CLIENT_REQUEST) {
    *record.mutable_request() = *call.req;
    record.set_peer_ip(0x0302010A);
    record.set_peer_ip46("\x0a\x01\x02\x03");
    record.set_peer_port(443);
  } else {
    *record.mutable_response() = *call.resp;
  }
  record.set_payload(payload.data(), 256);
  record.set_payload_type(payloadType.data(), payloadType.size());
  record.AppendPartialToString(&buf);
}

// The call's two records, serialised into a reused buffer.
void BM_SerialiseTwoRecordsBaseline(benchmark::State& state) {
  benchCall b;
  RPC_LogEntry record;
  std::string buf;
  buf.reserve(4096);
  for (auto _ : state) {
    buf.clear();
    appendRecord(record, buf, RPC_LogEntry::CLIENT_REQUEST, b.call, b.request, "rillettest.EchoRequest");
    buf.clear();
    appendRecord(record, buf, RPC_LogEntry::CLIENT_RESPONSE, b.call, b.response, "rillettest.EchoResponse");
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_SerialiseTwoRecordsBaseline);

}  // namespace

BENCHMARK_MAIN();
